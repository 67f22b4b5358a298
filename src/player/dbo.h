#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>

namespace korvu::player {

class Dbo;

// A typed stored value with a fixed key, owner and group flag. Cells have no lock of their
// own: the session decides who may touch them (see Slot).
// The key is kept as a pointer to a string literal: every key is a constant of the
// session record, and a pointer is a quarter of a std::string per cell.
template <typename T>
class DboCell {
 public:
  DboCell(const char* k, T v, Dbo* dbo, bool is_gl) : k_(k), v_(std::move(v)), dbo_(dbo), isGL_(is_gl) {}

  const T& Get() const { return v_; }
  std::string_view Key() const { return k_; }
  bool IsGL() const { return isGL_; }
  Dbo* Owner() const { return dbo_; }

 protected:
  const char* k_;
  T v_;
  Dbo* dbo_;
  bool isGL_;
};

// An integer cell.
class DboInt : public DboCell<int64_t> {
 public:
  using DboCell::DboCell;
  int64_t GetNewest(std::string_view /*brand*/) const { return v_; }
  // Stores v (only when it differs from the current value).
  void Set(int64_t v) {
    if (v != v_) v_ = v;
  }
  // Adds n through Set; a negative n subtracts.
  void Add(int64_t n) { Set(v_ + n); }
};

// An amount cell: whole billionths of a credit, so that every sum is exact. Read and written
// only as billionths (Nanos, SetNanos): a plain number would say nothing of its unit.
class DboAmount : public DboCell<int64_t> {
 public:
  using DboCell::DboCell;
  int64_t Nanos() const { return v_; }
  void SetNanos(int64_t n) {
    if (n != v_) v_ = n;
  }
  const int64_t& Get() const = delete;
};

// A text cell.
class DboString : public DboCell<std::string> {
 public:
  using DboCell::DboCell;
  const std::string& GetNewest(std::string_view /*brand*/) const { return v_; }
  void Set(std::string_view v) {
    if (v != v_) v_.assign(v);
  }
};

// The container of one session's values. The user-data tables are kept for the shape of
// the record; nothing in this server fills them, so they are allocated only on first write.
class Dbo {
 public:
  Dbo(std::string_view game_type, std::string_view uid) : GameType(game_type), Uid(uid) {}

  // Cells bound to this container. The initial value is stored unrounded.
  DboInt NewInt(const char* key, int64_t v, bool is_gl) { return DboInt(key, v, this, is_gl); }
  DboAmount NewAmount(const char* key, int64_t nanos, bool is_gl) { return DboAmount(key, nanos, this, is_gl); }
  DboString NewString(const char* key, std::string_view v, bool is_gl) {
    return DboString(key, std::string(v), this, is_gl);
  }

  std::string GetUserData(const std::string& key) const;
  void SetUserData(const std::string& key, const std::string& value);
  std::string GetGLData(const std::string& key) const;
  void SetGLData(const std::string& key, const std::string& value);
  int64_t GetVersion() const { return version_; }

  std::string GameType;
  std::string Uid;

 private:
  struct Tables {
    std::map<std::string, std::string> data, set, gdata, gset;
  };
  std::unique_ptr<Tables> tables_;
  int64_t version_ = 0;
};

}  // namespace korvu::player
