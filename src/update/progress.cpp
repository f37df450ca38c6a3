/*
 * Moves a run's live counters into plain records and writes records as JSON. Writers change
 * ProgressState through set_phase, set_file and the atomics; progress_snapshot copies it into a
 * Progress, whose remaining fields the caller fills before to_json. PredownloadRecord has its own
 * to_json and takes nothing from ProgressState here.
 */
#include "update/progress.hpp"

#include "base/json_write.hpp"
#include "base/utc_time.hpp"

namespace orvane {

void set_phase(ProgressState& state, std::string_view name)
{
    std::lock_guard lock(state.m_phase_mutex);
    // Stores the view, not the characters, so the text behind `name` must outlive the state and
    // its snapshots.
    state.m_phase = name;
}

Progress progress_snapshot(const ProgressState& state, std::uint64_t rate)
{
    Progress p;
    // Held until the return, with the file lock taken inside it; code needing both must keep this
    // order. The counters are loaded one by one outside any common lock with their writers, so
    // done and total may stem from slightly different moments.
    std::lock_guard phase_lock(state.m_phase_mutex);
    p.phase = state.m_phase;
    p.done_bytes = state.done_bytes.load();
    p.total_bytes = state.total_bytes.load();
    p.done_files = state.done_files.load();
    p.total_files = state.total_files.load();
    {
        std::lock_guard file_lock(state.m_file_mutex);
        p.file = state.m_file;
    }
    p.bytes_per_sec = rate;
    return p;
}

std::string Progress::to_json() const
{
    std::string out;
    out.reserve(256);
    json::CompactWriter w(out);
    w.begin_object()
        .key("phase").string(phase)
        .key("done_bytes").u64(done_bytes)
        .key("total_bytes").u64(total_bytes)
        .key("done_files").u64(done_files)
        .key("total_files").u64(total_files)
        .key("bytes_per_sec").u64(bytes_per_sec)
        .key("file").string(file)
        .key("installed");
    // The key is already written, so exactly one value must follow; an absent version becomes
    // null.
    installed ? w.string(*installed) : w.null();
    w.key("available");
    available ? w.string(*available) : w.null();
    w.key("can_play").boolean(can_play).key("error");
    // The error is JSON already and goes in raw; string() would quote it as text.
    error ? w.raw(error->to_json()) : w.null();
    w.key("paused").boolean(paused);
    w.end_object();
    return out;
}

std::string PredownloadRecord::to_json() const
{
    std::string out;
    out.reserve(256);
    json::CompactWriter w(out);
    w.begin_object()
        .key("state").string(state)
        .key("version").string(version)
        .key("serial").u64(serial)
        .key("available_at");
    available_at ? w.string(utc::format(static_cast<std::int64_t>(*available_at))) : w.null();
    w.key("done_bytes").u64(done_bytes)
        .key("total_bytes").u64(total_bytes)
        .key("done_files").u64(done_files)
        .key("total_files").u64(total_files)
        .key("bytes_per_sec").u64(bytes_per_sec)
        .key("paused").boolean(paused)
        .key("error");
    error ? w.raw(error->to_json()) : w.null();
    w.end_object();
    return out;
}

} // namespace orvane
