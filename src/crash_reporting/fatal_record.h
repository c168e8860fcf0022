#pragma once
// Fatal signals: nothing can be sent from a dying process, so the signal handler writes a small record (with
// system calls only: no allocation, no locks) into the crash folder, and the next start turns it into an event.
// A record is written under a temporary name and renamed whole, so a process killed mid-write leaves either no
// record or a complete one.
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "crash_reporting/event.h"

namespace brimlet::crash_reporting {

inline constexpr std::size_t kMaxRecordFrames = 64;
inline constexpr std::size_t kMaxRecordBytes = 16 * 1024;
inline constexpr std::size_t kMaxKeptRecords = 8;

struct FatalRecord {
  int signal = 0;
  long long unix_seconds = 0;
  std::string release;
  std::vector<Frame> frames;  // innermost first
};

// Prepares the handler's buffers and paths (the folder must exist). Call once, before installing the handler.
void prepare_fatal_records(const std::filesystem::path& folder, std::string_view release);

// Async-signal-safe: writes the record of `signal` with the current thread's frames. Does nothing unprepared.
void write_fatal_record(int signal) noexcept;

// Reads one record; nullopt when it is not one (unknown layout, oversized, cut short).
std::optional<FatalRecord> parse_fatal_record(std::string_view text);

// The records in `folder`, oldest first; leftovers of a write that never finished are removed, and only the
// newest kMaxKeptRecords are kept.
std::vector<std::filesystem::path> list_fatal_records(const std::filesystem::path& folder);

// "SIGSEGV" and the like; "signal <n>" for others.
std::string signal_name(int signal);

}  // namespace brimlet::crash_reporting
