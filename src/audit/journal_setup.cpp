/*
 * Turns the audit settings into a running journal, or into none when they name no destination. The
 * settings are checked first, then the journal is built, and each destination is opened before it
 * is handed over, so a failure leaves as an exception that also destroys the half-built journal.
 * Both functions use the same test for whether Kafka is wanted, and the two must stay alike.
 */
#include "audit/journal_setup.h"

#include <stdexcept>

#include "log/rotating_file.h"

namespace korvu::audit {
namespace {

[[noreturn]] void Refuse(const std::string& what) {
  throw std::runtime_error("audit settings cannot be used: KORVU.Audit." + what);
}

}  // namespace

void CheckJournalSettings(const conf::AuditInfo& a, int64_t max_connections) {
  // Either one being set counts as asking for Kafka, so that a half-filled pair reaches the
  // refusals below.
  const bool kafka = !a.Kafka.Topic.empty() || !a.Kafka.Addrs.empty();
  if (a.File.empty() && !kafka) return;
  if (kafka && a.Kafka.Topic.empty()) Refuse("Kafka.Topic is empty while Kafka.Addrs names brokers");
  if (kafka && a.Kafka.Addrs.empty()) Refuse("Kafka.Addrs is empty while Kafka.Topic is set");
  if (a.MaxSize < 1 || a.MaxSize > 1000000) Refuse("MaxSize must be 1 to 1000000 megabytes");
  if (a.StopTimeout < 0 || a.StopTimeout > 86400) Refuse("StopTimeout must be 0 to 86400 seconds");
  if (a.Queue < 4 || a.Queue > 100000000) Refuse("Queue must be 4 to 100000000 lines");
  // Integer division rounds down: a queue of 4003 gives 1000, enough for 1000 connections but not
  // for 1001.
  if (a.Queue / 4 < max_connections) {
    Refuse("Queue is " + std::to_string(a.Queue) + "; it must be at least 4 x KORVU.Server.MaxConnections (" +
           std::to_string(4 * max_connections) + ") so that steps under way always find room");
  }
}

std::unique_ptr<Journal> OpenJournal(const conf::AuditInfo& settings, int64_t max_connections,
                                     std::string instance, std::string files_sha256,
                                     const log::KafkaSinkOptions& kafka) {
  const bool to_kafka = !settings.Kafka.Topic.empty() || !settings.Kafka.Addrs.empty();
  if (settings.File.empty() && !to_kafka) return nullptr;
  CheckJournalSettings(settings, max_connections);
  JournalOptions o;
  o.instance = std::move(instance);
  o.files_sha256 = std::move(files_sha256);
  // The check above bounds Queue to 4 to 100000000, so the cast never meets a negative value.
  o.capacity = static_cast<size_t>(settings.Queue);
  auto journal = std::make_unique<Journal>(std::move(o));
  if (!settings.File.empty()) {
    log::LogFileConfig f;
    f.Filename = settings.File;
    f.MaxSize = settings.MaxSize;
    f.Compress = true;  // MaxAge and MaxBackups 0: every backup is kept
    auto file = std::make_unique<log::RotatingFileWriter>(f);
    // Opened now, so that a journal that cannot be written stops start-up instead of
    // refusing every round once the server has said it is ready.
    if (std::string err = file->Open(); !err.empty()) throw std::runtime_error(err);
    journal->AddDestination("file", std::move(file), true);
  }
  if (to_kafka) {
    log::LogKafkaConfig k;
    k.Enable = true;
    k.Topic = settings.Kafka.Topic;
    k.Addrs = settings.Kafka.Addrs;
    log::KafkaSinkOptions options = kafka;
    // Overrides the caller's value, on a copy: the client's own retries then neither duplicate nor
    // reorder records within a partition.
    options.idempotence = true;
    journal->AddDestination("kafka", log::ConnectLogKafka(k, options), false);
  }
  return journal;
}

}  // namespace korvu::audit
