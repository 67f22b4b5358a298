/*
 * Writes whole buffers to a descriptor despite short writes and signals, and turns errno values
 * into text. Both write loops stop at the first real failure, with `written` still exact.
 */
#include "util/fd_write.h"

#include <limits.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace korvu::util {

int WriteAll(int fd, std::string_view data, size_t* written) {
  size_t done = 0;
  int err = 0;
  while (done < data.size()) {
    const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // A result of 0 sets no errno, so EIO stands in and the loop cannot spin forever.
      err = n < 0 ? errno : EIO;
      break;
    }
    done += static_cast<size_t>(n);
  }
  if (written != nullptr) *written = done;
  return err;
}

int WriteAllV(int fd, iovec* pieces, size_t count, size_t* written) {
  size_t done = 0;
  int err = 0;
  while (count > 0) {
    const int n_pieces = static_cast<int>(std::min<size_t>(count, IOV_MAX));
    const ssize_t n = ::writev(fd, pieces, n_pieces);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      err = n < 0 ? errno : EIO;
      break;
    }
    done += static_cast<size_t>(n);
    // Step past what the kernel took: whole pieces, then part of the next.
    auto left = static_cast<size_t>(n);
    // With pieces of 4 and 6 bytes and 7 taken, the first is passed and the second moves on by 3.
    // Empty pieces that follow are passed too, or a last writev of nothing would end in EIO.
    while (count > 0 && left >= pieces->iov_len) {
      left -= pieces->iov_len;
      ++pieces;
      --count;
    }
    if (count > 0) {
      pieces->iov_base = static_cast<char*>(pieces->iov_base) + left;
      pieces->iov_len -= left;
    }
  }
  if (written != nullptr) *written = done;
  return err;
}

std::string ErrnoText(int err) {
  char buf[256];
  return ::strerror_r(err, buf, sizeof(buf));  // the GNU form: returns the text to use
}

}  // namespace korvu::util
