/*
 * Keeps running counts of decisions and timeline requests, plus a ring of the latest ones, and
 * turns them into log lines. Counting only updates memory; text is built when a line is written.
 * The periodic and final lines compare a fresh snapshot with the one last written and stay silent
 * when they are equal, while a dump writes regardless. Counters owned by others are read through
 * callbacks at snapshot time.
 */
#include "app/tally.hpp"

#include <ctime>
#include <numeric>
#include <string_view>
#include <utility>

#include "logging/logger.hpp"

namespace app {
namespace {

using notification::Reason;

// UTC with milliseconds: 1007 ms after the epoch gives "1970-01-01T00:00:01.007Z". The fraction is
// added separately because strftime has no field for it.
std::string TimeText(std::chrono::system_clock::time_point t) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch());
  const std::time_t secs = static_cast<std::time_t>(ms.count() / 1000);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[40];
  const std::size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  char frac[8];
  std::snprintf(frac, sizeof frac, ".%03dZ", static_cast<int>(ms.count() % 1000));
  return std::string(buf, n) + frac;
}

// "dropped: house mode" counts as "house mode" inside the line's brackets.
std::string_view ShortName(Reason r) {
  std::string_view name = notification::ReasonName(r);
  constexpr std::string_view kDropped = "dropped: ";
  // substr clamps to the name's length, so a name shorter than the prefix simply compares unequal.
  if (name.substr(0, kDropped.size()) == kDropped) name.remove_prefix(kDropped.size());
  return name;
}

}  // namespace

Tally::Tally(boost::asio::io_context& loop, base::Clock& clock, Sources sources,
             std::chrono::milliseconds period)
    : loop_(loop), clock_(clock), sources_(std::move(sources)), period_(period) {}

void Tally::Count(const std::string& topic, const notification::Decision& decision) {
  // The enumerator's value is the index, so each Reason must stay below kReasonCount.
  ++byReason_[static_cast<std::size_t>(decision.reason)];
  remember(topic, decision);
}

void Tally::CountTimelineRequest(const std::string& topic, const notification::Decision& decision) {
  // Kept out of byReason_, so that Line() can add these to "in" without them showing up as drops.
  ++timelineRequests_;
  remember(topic, decision);
}

void Tally::remember(const std::string& topic, const notification::Decision& decision) {
  // Assigned in place: the ring's strings keep their buffers once it has gone round.
  Entry& e = recent_[next_];
  e.at = clock_.WallNow();
  e.topic = topic;
  e.decision.reason = decision.reason;
  e.decision.detail = decision.detail;
  // Advanced after the write, so once the ring is full next_ points at the oldest entry.
  next_ = (next_ + 1) % kRecent;
  ++counted_;
}

void Tally::Start() { schedule(); }

void Tally::Stop() {
  // Dropping the timer first makes sure that no periodic line follows the final one.
  timer_.reset();
  writeIfChanged();
}

void Tally::Dump() {
  // Recorded as written, so the next periodic line is skipped if nothing changes after the dump.
  written_ = now();
  logging::Infof("%s", Line());
  const std::vector<std::string> lines = Recent();
  logging::Infof("[stats] Last %d decisions:", lines.size());
  for (const std::string& line : lines) logging::Infof("[stats]   %s", line);
}

void Tally::schedule() {
  // A timer fires once, so its task arms the next one; the assignment drops the timer that has
  // just fired.
  timer_ = clock_.After(loop_, period_, [this] {
    writeIfChanged();
    schedule();
  });
}

void Tally::writeIfChanged() {
  const Figures figures = now();
  // written_ starts at zero, so nothing is logged before some counter moves. A change in the bus
  // or timeline counters alone is enough for a line.
  if (figures == written_) return;
  written_ = figures;
  logging::Infof("%s", Line());
}

Tally::Figures Tally::now() const {
  Figures f;
  f.byReason = byReason_;
  f.timelineRequests = timelineRequests_;
  // A source that was not supplied leaves its counter at zero.
  if (sources_.busOverflows) f.busOverflows = sources_.busOverflows();
  if (sources_.timelineWrites) f.writes = sources_.timelineWrites();
  return f;
}

std::string Tally::Line() const {
  const Figures f = now();
  auto count = [&f](Reason r) { return f.byReason[static_cast<std::size_t>(r)]; };
  // With 10 decisions, 4 of them reported and 1 delayed, and 3 timeline requests, the line says
  // in=13 reported=4 delayed=1 dropped=5.
  const std::uint64_t decided =
      std::accumulate(f.byReason.begin(), f.byReason.end(), std::uint64_t{0});
  const std::uint64_t reported = count(Reason::kReported);
  const std::uint64_t delayed = count(Reason::kDelayed);
  std::string reasons;
  for (std::size_t i = 0; i < notification::kReasonCount; ++i) {
    const auto r = static_cast<Reason>(i);
    // Reported and delayed have their own fields, so the brackets hold the nonzero drop reasons,
    // which add up to "dropped".
    if (r == Reason::kReported || r == Reason::kDelayed || f.byReason[i] == 0) continue;
    if (!reasons.empty()) reasons += ", ";
    reasons += std::string(ShortName(r)) + "=" + std::to_string(f.byReason[i]);
  }
  std::string line = "[stats] Messages: in=" + std::to_string(decided + f.timelineRequests) +
                     " reported=" + std::to_string(reported) +
                     " delayed=" + std::to_string(delayed) +
                     " dropped=" + std::to_string(decided - reported - delayed);
  if (!reasons.empty()) line += " (" + reasons + ")";
  line += " timeline requests=" + std::to_string(f.timelineRequests) +
          " bus overflows=" + std::to_string(f.busOverflows) +
          "; timeline stored=" + std::to_string(f.writes.stored) +
          " batches=" + std::to_string(f.writes.batches) +
          " retries=" + std::to_string(f.writes.retries) +
          " dropped=" + std::to_string(f.writes.dropped) +
          " refused=" + std::to_string(f.writes.refused) +
          " spooled=" + std::to_string(f.writes.spooled) +
          " replayed=" + std::to_string(f.writes.replayed) +
          " torn=" + std::to_string(f.writes.torn);
  return line;
}

std::vector<std::string> Tally::Recent() const {
  const std::size_t n = counted_ < kRecent ? static_cast<std::size_t>(counted_) : kRecent;
  std::vector<std::string> out;
  out.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    // Starts n entries behind next_. With 3 entries and next_ at 3 it reads slots 0, 1, 2; with a
    // full ring and next_ at 7 it reads 7 to 99, then 0 to 6. Adding kRecent before subtracting n
    // keeps the unsigned index from wrapping below zero.
    const Entry& e = recent_[(next_ + kRecent - n + i) % kRecent];
    out.push_back(TimeText(e.at) + " " + e.topic + " " + e.decision.Text());
  }
  return out;
}

}  // namespace app
