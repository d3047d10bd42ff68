/*
 * Turns page events into JavaScript text and gets that text to the windows in batches. Each
 * dispatch call writes one script and passes it to `deliver`, which appends it to a shared text
 * under the mutex and posts a `flush` to the loop unless one is already waiting. `flush` takes
 * everything queued, groups it by window, checks each window's page and evaluates the joined
 * scripts. The mutex guards the waiting text, the list of events and the posted flag; the spare
 * buffers belong to `flush` alone.
 */
#include "services/page_events.h"

#include <algorithm>
#include <utility>

#include "platform/event_loop.h"
#include "platform/windows.h"
#include "services/vaskor_origin.h"

namespace zelk {

void PageEventSink::dispatch_json(const std::string& label, std::string_view event_name,
                                  std::string_view payload_json) {
    // Text that does not parse raises no event, and the caller is not told.
    if (Result<Json> payload = parse_json(payload_json)) dispatch(label, event_name, *payload);
}

// Both parts are copied in unescaped, so the name must hold no quote or backslash and the payload
// must be complete JSON.
std::string page_event_script(std::string_view event_name, std::string_view payload_json) {
    std::string script = "window.dispatchEvent(new CustomEvent('";
    script += event_name;
    script += "', { detail: ";
    script += payload_json;
    script += " }))";
    return script;
}

namespace {

// Serialises the payload strictly into the end of `out`: text that is not valid UTF-8 has no
// faithful JSON form, so then `out` is left as it was and the answer is false (the event is not
// sent rather than sent altered).
template <typename J>
bool append_strictly(std::string& out, const J& payload) {
    // The serialiser writes as it goes and can throw halfway, so the old length is kept to cut a
    // partial payload off again.
    const std::size_t size = out.size();
    try {
        // What `payload.dump(-1, ' ', false, error_handler_t::strict)` writes, appended in place.
        nlohmann::detail::serializer<J> serializer(nlohmann::detail::output_adapter<char, std::string>(out), ' ',
                                                   nlohmann::detail::error_handler_t::strict);
        // No pretty printing and no ASCII escaping: a letter such as "å" stays as its UTF-8 bytes.
        serializer.dump(payload, false, false, 0);
        return true;
    } catch (const std::exception&) {
        out.resize(size);
        return false;
    }
}

// The script `page_event_script` makes of the strict serialisation of the payload, written into a
// text of this thread that keeps its room from one event to the next; none when the payload has
// no faithful JSON form. Valid until the thread's next call.
template <typename J>
std::optional<std::string_view> strict_page_event_script(std::string_view event_name, const J& payload) {
    thread_local std::string script;
    script.clear();
    script += "window.dispatchEvent(new CustomEvent('";
    script += event_name;
    script += "', { detail: ";
    // A refused payload leaves only the opening words in the text, which the next call clears.
    if (!append_strictly(script, payload)) return std::nullopt;
    script += " }))";
    return std::string_view(script);
}

}  // namespace

// The scripts must not point into `out`, which is cleared before they are read.
void write_page_event_batch_script(std::span<const std::string_view> scripts, std::string& out) {
    out.clear();
    if (scripts.size() == 1) {
        out = scripts.front();
        return;
    }
    // The line breaks keep a script that ends in a line comment from swallowing the closing brace.
    constexpr std::string_view open = "try{\n";
    constexpr std::string_view close = "\n}catch(_){}\n";
    std::size_t size = 0;
    // The wrapper adds 18 bytes to each script, so scripts of 100 and 50 bytes reserve 186.
    for (std::string_view script : scripts) size += open.size() + script.size() + close.size();
    out.reserve(size);
    for (std::string_view script : scripts) {
        out += open;
        out += script;
        out += close;
    }
}

std::string page_event_batch_script(std::span<const std::string_view> scripts) {
    std::string out;
    write_page_event_batch_script(scripts, out);
    return out;
}

void WindowPageEvents::deliver(std::optional<std::string> label, std::optional<std::string> skip_label,
                               std::string_view script) {
    bool post = false;
    {
        std::lock_guard lock(mutex_);
        // Offsets are stored rather than views, because the text may move in memory as later
        // events are appended.
        const std::size_t begin = text_.size();
        text_ += script;
        pending_.push_back(Pending{std::move(label), std::move(skip_label), begin, text_.size()});
        // Only the event that finds the flag down posts a task; those after it join the same
        // flush.
        post = !std::exchange(flush_posted_, true);
    }
    // Posted once the lock is released, so the mutex is not held during the call into the loop.
    if (post) loop_.post([this] { flush(); });
}

void WindowPageEvents::flush() {
    // Clearing keeps the capacity, so the swap below hands the senders empty buffers that already
    // have room.
    spare_text_.clear();
    spare_pending_.clear();
    {
        std::lock_guard lock(mutex_);
        text_.swap(spare_text_);
        pending_.swap(spare_pending_);
        // Lowered under the same lock as the swap: an event is either in this batch or posts a new
        // flush, so none is left behind.
        flush_posted_ = false;
    }
    const std::string_view text = spare_text_;
    // Each window's scripts in the order they were raised; windows in the order first named.
    std::vector<std::pair<std::string, std::vector<std::string_view>>> per_window;
    const auto add = [&per_window](const std::string& label, std::string_view script) {
        auto it =
            std::find_if(per_window.begin(), per_window.end(), [&](const auto& entry) { return entry.first == label; });
        if (it == per_window.end()) it = per_window.insert(per_window.end(), {label, {}});
        it->second.push_back(script);
    };
    std::optional<std::vector<std::string>> all_labels;
    for (const Pending& event : spare_pending_) {
        const std::string_view script = text.substr(event.begin, event.end - event.begin);
        if (event.label) {
            add(*event.label, script);
            continue;
        }
        // The windows are listed at most once per flush, and only when an event is meant for all
        // of them. With windows "main" and "vaskor-2", an event for "main" followed by one for all
        // but "main" gives each window one script.
        if (!all_labels) all_labels = windows_.labels();
        for (const std::string& label : *all_labels) {
            if (event.skip_label && *event.skip_label == label) continue;
            add(label, script);
        }
    }
    for (const auto& [label, scripts] : per_window) {
        // A window that has closed since the event was raised has no address and is passed over
        // here too.
        if (!page_on_vaskor_now(windows_, label)) continue;
        std::size_t first = 0;
        while (first < scripts.size()) {
            // The first script is taken whatever its size, so the loop always moves on. With the
            // limit of 1,048,576 bytes, scripts of 600,000, 400,000 and 100,000 bytes go as two
            // evaluations: the first two together, then the third. The wrappers are not counted.
            std::size_t end = first + 1;
            std::size_t bytes = scripts[first].size();
            while (end < scripts.size() && bytes + scripts[end].size() <= PAGE_EVENT_BATCH_MAX_BYTES) {
                bytes += scripts[end].size();
                ++end;
            }
            write_page_event_batch_script(std::span(scripts).subspan(first, end - first), joined_);
            (void)windows_.eval_script(label, joined_);
            first = end;
        }
    }
    // A burst far above the usual leaves no lasting weight behind.
    constexpr std::size_t keep_bytes = 4 * PAGE_EVENT_BATCH_MAX_BYTES;
    // Clearing would keep the memory, so the text is swapped with a fresh one. The other text, now
    // collecting events, is checked after the next flush.
    if (spare_text_.capacity() > keep_bytes) std::string().swap(spare_text_);
    if (joined_.capacity() > keep_bytes) std::string().swap(joined_);
}

void WindowPageEvents::dispatch(const std::string& label, std::string_view event_name, const Json& payload) {
    // The script is a view of this thread's reused text; `deliver` copies it before returning.
    if (auto script = strict_page_event_script(event_name, payload)) deliver(label, std::nullopt, *script);
}

void WindowPageEvents::dispatch(const std::string& label, std::string_view event_name, const OrderedJson& payload) {
    if (auto script = strict_page_event_script(event_name, payload)) deliver(label, std::nullopt, *script);
}

void WindowPageEvents::dispatch_json(const std::string& label, std::string_view event_name,
                                     std::string_view payload_json) {
    // Unlike the base version, this one neither parses nor checks the payload, which goes into the
    // script as it stands.
    thread_local std::string script;
    script.clear();
    script += "window.dispatchEvent(new CustomEvent('";
    script += event_name;
    script += "', { detail: ";
    script += payload_json;
    script += " }))";
    deliver(label, std::nullopt, script);
}

void WindowPageEvents::dispatch_script(const std::string& label, std::string_view constant_script) {
    deliver(label, std::nullopt, constant_script);
}

void WindowPageEvents::dispatch_everywhere(std::string_view event_name, const OrderedJson& payload,
                                           const std::optional<std::string>& skip_label) {
    // An event without a label means every window. The windows are listed when the flush runs, so
    // one opened in the meantime gets the event as well.
    if (auto script = strict_page_event_script(event_name, payload)) deliver(std::nullopt, skip_label, *script);
}

void WindowPageEvents::dispatch_script_everywhere(std::string_view constant_script,
                                                  const std::optional<std::string>& skip_label) {
    deliver(std::nullopt, skip_label, constant_script);
}

}  // namespace zelk
