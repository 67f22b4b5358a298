#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "audit/journal.h"
#include "conf/config.h"
#include "log/kafka_sink.h"

namespace korvu::audit {

// Throws std::runtime_error ("audit settings cannot be used: KORVU.Audit....") when settings
// that name a destination cannot be used; settings that name none are never refused.
// OpenJournal checks the same before it opens anything.
void CheckJournalSettings(const conf::AuditInfo& settings, int64_t max_connections);

// The journal the settings ask for, or null when they name no destination (File empty,
// Kafka Topic and Addrs empty). The file destination is the rotating log writer: rotated at
// MaxSize megabytes, backups gzip-compressed and never deleted. The Kafka destination sends
// every record to partition 0 of Topic (one partition keeps every chain in order), with
// acks=all and idempotence, after a broker has answered a metadata request.
//
// Throws std::runtime_error with a message naming the setting ("audit settings cannot be
// used: ...") or "connect kafka failed: ..." when a destination cannot be reached.
// `max_connections` is the server's: the queue must leave room for one step per connection.
std::unique_ptr<Journal> OpenJournal(const conf::AuditInfo& settings, int64_t max_connections,
                                     std::string instance, std::string files_sha256,
                                     const log::KafkaSinkOptions& kafka = {});

}  // namespace korvu::audit
