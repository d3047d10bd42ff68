/*
 * Turns course-proposal jobs into the bytes of a job file and back, and applies the rules a
 * request must meet before it is stored. On the way in, text passes through a streaming reader
 * that builds the document while refusing repeated members and deep nesting, and only a finished
 * document is then read into a record. On the way out, a record is serialized completely before
 * any folder is touched. The path of a file is derived from three ids, so their shape is checked
 * before a path exists. The functions share no mutable state; they hand over values and report
 * failure through results.
 */
#include "proposal/job.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <fcntl.h>
#include <set>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>
#include <vector>

#include "base/ascii.h"
#include "base/fs.h"
#include "base/utf8.h"

namespace zelk {

namespace {

// The order matters: it is the order of the array form, of the names in the error text, and of the
// indexes that read_request_member turns into fields. Moving a name means changing the index tests
// and the slot table there too.
constexpr std::array<std::string_view, 6> REQUEST_MEMBERS = {"id",      "provider", "workspaceId",
                                                             "actorId", "locale",   "input"};

std::string expected_request_members() {
    std::string out = "expected one of ";
    for (std::size_t i = 0; i < REQUEST_MEMBERS.size(); ++i) {
        if (i > 0) out += ", ";
        out += "`" + std::string(REQUEST_MEMBERS[i]) + "`";
    }
    return out;
}

// The type is tested first because the library's get throws on a value of another type, while
// callers here expect a failed result.
Result<std::string> read_string_member(const OrderedJson& value) {
    if (!value.is_string()) return fail("invalid type: " + describe_json_type(value) + ", expected a string");
    return value.get<std::string>();
}

// Stores one of the six members; `index` is its place in REQUEST_MEMBERS.
Status read_request_member(ProposalRequest& request, std::size_t index, const OrderedJson& value) {
    if (index == 1) {
        // Run for its type check alone, so a provider given as a number fails with the same kind
        // of message as the other text members rather than in the name lookup.
        ZELK_TRY(read_string_member(value));
        auto provider = ZELK_TRY_VALUE(provider_from_name(value.get<std::string>()));
        request.provider = provider;
        return {};
    }
    if (index == 5) {
        // The conversion to the sorted form drops the member order the page used; later comparison
        // and writing do not depend on it.
        request.input = Json(value);
        return {};
    }
    auto text = ZELK_TRY_VALUE(read_string_member(value));
    // Indexed like REQUEST_MEMBERS: index 3, "actorId", lands in actor_id. The null entry stands
    // for the provider, and index 5 has no entry; both have returned above, so neither is
    // dereferenced.
    std::string* slots[] = {&request.id, nullptr, &request.workspace_id, &request.actor_id, &request.locale};
    *slots[index] = std::move(text);
    return {};
}

// Takes a record as an object or as the array [request, status, preview]. In the object form
// preview may be missing; in the array form its place must be filled, if only with null. The
// status may be any text.
Result<ProposalRecord> read_record(const OrderedJson& value) {
    ProposalRecord record;
    auto read_status = [&](const OrderedJson& status) -> Status {
        auto text = ZELK_TRY_VALUE(read_string_member(status));
        record.status = std::move(text);
        return {};
    };
    auto read_preview = [&](const OrderedJson& preview) {
        // A null leaves the preview unset, so a file with "preview": null and one without the
        // member give the same record.
        if (!preview.is_null()) record.preview = Json(preview);
    };
    if (value.is_array()) {
        if (value.size() != 3) {
            return fail("invalid length " + std::to_string(value.size()) + ", expected struct Record with 3 elements");
        }
        auto request = ZELK_TRY_VALUE(read_proposal_request(value[0]));
        record.request = std::move(request);
        ZELK_TRY(read_status(value[1]));
        read_preview(value[2]);
        return record;
    }
    if (!value.is_object()) return fail("invalid type: " + describe_json_type(value) + ", expected struct Record");
    bool have_request = false;
    bool have_status = false;
    // The order of members is free, so the two flags record which required ones came by. Repeated
    // names have already been refused by JobFileReader while the text was being parsed.
    for (const auto& [name, member] : value.items()) {
        if (name == "request") {
            auto request = ZELK_TRY_VALUE(read_proposal_request(member));
            record.request = std::move(request);
            have_request = true;
        } else if (name == "status") {
            ZELK_TRY(read_status(member));
            have_status = true;
        } else if (name == "preview") {
            read_preview(member);
        }
        // Other members are left for newer versions of the file and ignored.
    }
    if (!have_request) return fail("missing field `request`");
    if (!have_status) return fail("missing field `status`");
    return record;
}

// The SAX reader of a job file. It builds the document like the ordinary parser, and on top refuses
// a member given twice in the record or in its request. Inside `input` and `preview` a repeated
// member is left to the ordinary rule (the last one counts), as for any free JSON value. Nesting
// deeper than MAX_PROPOSAL_JOB_DEPTH is refused.
class JobFileReader {
public:
    using Dom = nlohmann::detail::json_sax_dom_parser<OrderedJson>;
    using string_t = OrderedJson::string_t;

    // The false turns off the library's exceptions: a syntax error then makes sax_parse return
    // false, which parse_proposal_job turns into a failed result.
    explicit JobFileReader(OrderedJson& root) : dom_(root, false) {}

    const std::string& duplicate() const { return duplicate_; }
    bool nested_too_deep() const { return too_deep_; }

    // Each finished value, scalar or container, goes through element_done, which keeps the
    // parent's position right for child_role. A callback that skipped it would shift the roles in
    // an array record.
    bool null() { return element_done(dom_.null()); }
    bool boolean(bool v) { return element_done(dom_.boolean(v)); }
    bool number_integer(OrderedJson::number_integer_t v) { return element_done(dom_.number_integer(v)); }
    bool number_unsigned(OrderedJson::number_unsigned_t v) { return element_done(dom_.number_unsigned(v)); }
    bool number_float(OrderedJson::number_float_t v, const string_t& s) {
        return element_done(dom_.number_float(v, s));
    }
    bool string(string_t& v) { return element_done(dom_.string(v)); }
    bool binary(OrderedJson::binary_t& v) { return element_done(dom_.binary(v)); }

    bool start_object(std::size_t n) {
        // Tested before the new level is added: with 127 levels open, the next array or object is
        // refused, so the document never becomes deeper than the limit. Returning false stops the
        // parser.
        if (frames_.size() >= MAX_PROPOSAL_JOB_DEPTH) return too_deep();
        // child_role looks at the innermost open frame, so the role has to be worked out while the
        // parent is still the last one.
        frames_.push_back(Frame{child_role(), true, {}, {}, 0});
        return dom_.start_object(n);
    }
    bool key(string_t& name) {
        Frame& top = frames_.back();
        // Names are collected for the record and its request alone. Unknown names count as well,
        // so two equal members that read_record would ignore are still refused.
        if (top.role != Role::Free && !top.keys.insert(name).second) {
            duplicate_ = name;
            return false;
        }
        // Remembered until the value arrives, because child_role needs the name to recognise the
        // request.
        top.key = name;
        return dom_.key(name);
    }
    bool end_object() {
        // The frame is removed first so that element_done counts the closed object in its parent
        // and not in itself. After the outermost one no frame is left, and nothing is counted.
        frames_.pop_back();
        return element_done(dom_.end_object());
    }
    bool start_array(std::size_t n) {
        if (frames_.size() >= MAX_PROPOSAL_JOB_DEPTH) return too_deep();
        frames_.push_back(Frame{child_role(), false, {}, {}, 0});
        return dom_.start_array(n);
    }
    bool end_array() {
        frames_.pop_back();
        return element_done(dom_.end_array());
    }
    template <class Exception>
    bool parse_error(std::size_t position, const std::string& token, const Exception& error) {
        return dom_.parse_error(position, token, error);
    }

private:
    enum class Role { Record, Request, Free };
    // One open array or object. For an array, `index` is the number of finished elements and so
    // the place of the next one; for an object, `key` is the name read last.
    struct Frame {
        Role role;
        bool object;
        std::set<std::string> keys;
        std::string key;
        std::size_t index;
    };

    // The outermost container is the record. Inside it, the value of "request", or element 0 of
    // the array form, is the request, and anything else is free. In ["x", {...}] the object
    // arrives at index 1 and is free. A member called "request" inside `input` is free too, since
    // its parent is not the record.
    Role child_role() const {
        if (frames_.empty()) return Role::Record;
        const Frame& parent = frames_.back();
        const bool request_slot = parent.object ? parent.key == "request" : parent.index == 0;
        return parent.role == Role::Record && request_slot ? Role::Request : Role::Free;
    }
    bool too_deep() {
        too_deep_ = true;
        return false;
    }
    bool element_done(bool ok) {
        if (!frames_.empty()) ++frames_.back().index;
        return ok;
    }

    Dom dom_;
    std::vector<Frame> frames_;
    std::string duplicate_;
    bool too_deep_ = false;
};

// Accepts 36 characters, hexadecimal digits in groups of 8-4-4-4-12 with hyphens between, in
// either letter case. The version digits are not looked at. Since the text becomes a folder name,
// this is also what keeps slashes and dots out of the path.
bool is_uuid_shaped(std::string_view text) {
    if (text.size() != 36) return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (c != '-') return false;
        } else if (!std::isxdigit(static_cast<unsigned char>(c))) {
            return false;
        }
    }
    return true;
}

bool is_source_id_byte(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
}

template <typename J>
bool text_within_limits(const J& value, std::size_t minimum, std::size_t maximum) {
    if (!value.is_string()) return false;
    const auto& text = value.template get_ref<const std::string&>();
    // Trimming serves this test alone. The length below counts the whole text, so with a maximum
    // of 4 the text "ab" with two spaces on each side fails with 6 units. A minimum above 1 asks
    // for no more than 1 does.
    if (minimum >= 1 && utf8_trim(text).empty()) return false;
    return utf16_length(text) <= maximum;
}

// A null pointer stands for a member that was not found, and counts as a failed check.
bool passes(const Json* value, std::size_t minimum, std::size_t maximum) {
    return value != nullptr && check_text_limits(*value, minimum, maximum);
}

// Numbers are equal only within one kind: non-negative integers, negative integers, and the rest.
enum class NumberKind { NonNegative, Negative, Fraction };

NumberKind number_kind(const Json& value) {
    // Must come before the next test, which is also true for unsigned numbers: a value above the
    // signed 64-bit maximum would be read there as negative.
    if (value.is_number_unsigned()) return NumberKind::NonNegative;
    if (value.is_number_integer()) {
        return value.get<std::int64_t>() >= 0 ? NumberKind::NonNegative : NumberKind::Negative;
    }
    return NumberKind::Fraction;
}

// The library's own comparison treats 1 and 1.0 as equal, so numbers are compared here, at every
// depth, by kind first. A 5 held as signed and a 5 held as unsigned are both non-negative and
// therefore equal, while 5 and 5.0 are not.
bool json_values_equal(const Json& a, const Json& b) {
    if (a.is_number() && b.is_number()) {
        const NumberKind kind = number_kind(a);
        if (kind != number_kind(b)) return false;
        switch (kind) {
            case NumberKind::NonNegative: return a.get<std::uint64_t>() == b.get<std::uint64_t>();
            case NumberKind::Negative: return a.get<std::int64_t>() == b.get<std::int64_t>();
            case NumberKind::Fraction: return a.get<double>() == b.get<double>();
        }
    }
    if (a.type() != b.type()) return false;
    if (a.is_array()) {
        if (a.size() != b.size()) return false;
        for (std::size_t i = 0; i < a.size(); ++i) {
            if (!json_values_equal(a[i], b[i])) return false;
        }
        return true;
    }
    if (a.is_object()) {
        // With equal sizes and unique names, finding every member of `a` in `b` is enough; `b`
        // cannot then hold an extra one.
        if (a.size() != b.size()) return false;
        for (auto it = a.begin(); it != a.end(); ++it) {
            const auto other = b.find(it.key());
            if (other == b.end() || !json_values_equal(*it, *other)) return false;
        }
        return true;
    }
    return a == b;
}

// The library writes infinity and NaN as null, without an error, so the strict dump would not
// notice them. Integers, texts and empty containers pass.
bool all_numbers_finite(const Json& value) {
    if (value.is_number_float()) return std::isfinite(value.get<double>());
    if (value.is_array() || value.is_object()) {
        for (const auto& element : value) {
            if (!all_numbers_finite(element)) return false;
        }
    }
    return true;
}

}  // namespace

Result<ProposalRequest> read_proposal_request(const OrderedJson& value) {
    ProposalRequest request;
    if (value.is_array()) {
        // The length is checked before any element is used, so value[i] below stays in range.
        if (value.size() != REQUEST_MEMBERS.size()) {
            return fail("invalid length " + std::to_string(value.size()) +
                        ", expected struct ProposalRequest with 6 elements");
        }
        for (std::size_t i = 0; i < REQUEST_MEMBERS.size(); ++i) ZELK_TRY(read_request_member(request, i, value[i]));
        return request;
    }
    if (!value.is_object()) {
        return fail("invalid type: " + describe_json_type(value) + ", expected struct ProposalRequest");
    }
    std::array<bool, 6> seen{};
    for (const auto& [name, member_value] : value.items()) {
        std::size_t index = 0;
        while (index < REQUEST_MEMBERS.size() && REQUEST_MEMBERS[index] != name) ++index;
        // The search ran past the last name, so the member is unknown. One unknown member refuses
        // the whole request, whatever the others hold.
        if (index == REQUEST_MEMBERS.size()) {
            return fail("unknown field `" + name + "`, " + expected_request_members());
        }
        ZELK_TRY(read_request_member(request, index, member_value));
        seen[index] = true;
    }
    // Reports the first missing member in declared order: an object with just "id" and "locale"
    // fails on `provider`.
    for (std::size_t i = 0; i < REQUEST_MEMBERS.size(); ++i) {
        if (!seen[i]) return fail("missing field `" + std::string(REQUEST_MEMBERS[i]) + "`");
    }
    return request;
}

// Converted so that both overloads follow one set of rules and give the same messages.
Result<ProposalRequest> read_proposal_request(const Json& value) { return read_proposal_request(OrderedJson(value)); }

OrderedJson proposal_request_to_json(const ProposalRequest& request) {
    OrderedJson out = OrderedJson::object();
    out["id"] = request.id;
    out["provider"] = std::string(provider_name(request.provider));
    out["workspaceId"] = request.workspace_id;
    out["actorId"] = request.actor_id;
    out["locale"] = request.locale;
    // Converted from the sorted form, so every object inside keeps its members in byte order.
    out["input"] = OrderedJson(request.input);
    return out;
}

bool check_text_limits(const Json& value, std::size_t minimum, std::size_t maximum) {
    return text_within_limits(value, minimum, maximum);
}

bool check_text_limits(const OrderedJson& value, std::size_t minimum, std::size_t maximum) {
    return text_within_limits(value, minimum, maximum);
}

Status check_proposal_input(const ProposalRequest& request) {
    const auto refuse = [] { return fail(std::string(PROPOSAL_INVALID_INPUT)); };
    const Json& input = request.input;
    if (!passes(find_member(input, "brief"), 1, 4000)) return refuse();
    // Together with finding "brief" and "sources", a size of 2 proves that there is no other
    // member.
    if (!input.is_object() || input.size() != 2) return refuse();
    const Json* sources = find_member(input, "sources");
    if (sources == nullptr || !sources->is_array() || sources->empty() || sources->size() > 12) return refuse();

    std::set<std::string> seen_ids;
    std::size_t total_text = 0;
    for (const Json& source : *sources) {
        const Json* id = find_member(source, "id");
        if (id == nullptr || !id->is_string()) return refuse();
        const Json* text = find_member(source, "text");
        // Added up before the source itself is checked, and in UTF-16 units like the limit per
        // text. Three sources of 30000 units reach exactly 90000 and pass; a fourth with a single
        // unit fails.
        if (text != nullptr && text->is_string()) total_text += utf16_length(text->get_ref<const std::string&>());
        const auto& id_text = id->get_ref<const std::string&>();
        // Counts bytes, which equals characters here because the loop below admits nothing but
        // ASCII.
        if (id_text.empty() || id_text.size() > 80) return refuse();
        for (const char c : id_text) {
            if (!is_source_id_byte(c)) return refuse();
        }
        // Ids are compared with their letter case, so "a" and "A" are two sources. They must be
        // unique because the answer's lessons refer to sources by id.
        if (!seen_ids.insert(id_text).second) return refuse();
        if (!passes(find_member(source, "filename"), 1, 250)) return refuse();
        if (!passes(text, 1, 30000)) return refuse();
        if (total_text > 90000) return refuse();
        // The id, text and filename have all been found by now, so a size of 3 rules out any other
        // member.
        if (source.size() != 3) return refuse();
    }
    if (request.locale != "sv" && request.locale != "en") return refuse();
    return {};
}

Result<std::filesystem::path> resolve_proposal_job_path(const Result<std::filesystem::path>& data_dir,
                                                        std::string_view workspace_id, std::string_view actor_id,
                                                        std::string_view id) {
    // The ids come first: a malformed one is reported as such even when there is no data folder
    // either.
    for (const auto text : {workspace_id, actor_id, id}) {
        if (!is_uuid_shaped(text)) return fail(std::string(PROPOSAL_INVALID_IDENTITY));
    }
    // An empty path is refused because the result would be relative and depend on the current
    // working folder.
    if (!data_dir || data_dir->empty()) return fail(std::string(PROPOSAL_STORAGE_UNAVAILABLE));
    // Lower-casing makes one UUID lead to one folder however its letters were written. The request
    // inside the file keeps its own spelling, which compare_proposal_requests does notice.
    return *data_dir / "course-proposals" / ascii_lowercase(workspace_id) / ascii_lowercase(actor_id) /
           ascii_lowercase(id) / "job.json";
}

Result<std::string> serialize_proposal_job(const ProposalRecord& record) {
    const auto invalid = [] { return fail(std::string(PROPOSAL_INVALID)); };
    if (!all_numbers_finite(record.request.input)) return invalid();
    if (record.preview && !all_numbers_finite(*record.preview)) return invalid();
    OrderedJson out = OrderedJson::object();
    out["request"] = proposal_request_to_json(record.request);
    out["status"] = record.status;
    out["preview"] = record.preview ? OrderedJson(*record.preview) : OrderedJson(nullptr);
    // A text that is not UTF-8 has no JSON form; writing it altered would store another request.
    try {
        // The arguments ask for compact output and leave non-ASCII characters unescaped; strict
        // makes invalid UTF-8 throw instead of being replaced.
        return out.dump(-1, ' ', false, nlohmann::detail::error_handler_t::strict);
    } catch (const nlohmann::json::exception&) {
        return invalid();
    }
}

Status write_proposal_job(const std::filesystem::path& path, const ProposalRecord& record) {
    const auto unavailable = [] { return fail(std::string(PROPOSAL_STORAGE_UNAVAILABLE)); };
    // The parent is created and has its mode changed below, so a bare file name, which has an
    // empty parent, is turned away first.
    if (!path.has_parent_path() || !path.has_filename()) return unavailable();
    // The bytes are made before anything is touched, so a record that cannot be written leaves no
    // folder behind.
    auto bytes = ZELK_TRY_VALUE(serialize_proposal_job(record));

    const std::filesystem::path folder = path.parent_path();
    std::error_code error;
    // Folders that already exist are no error, so a later write of the same job passes through
    // here again.
    std::filesystem::create_directories(folder, error);
    if (error) return unavailable();
    // The job folder is also the agent program's working folder: only this user may enter it.
    if (::chmod(folder.c_str(), 0700) != 0) return unavailable();
    // The folder is already closed to other users when the file appears in it.
    if (!write_file_atomic(path, bytes, 0600)) return unavailable();
    return {};
}

void remove_stale_proposal_temp_files(const std::filesystem::path& data_dir) {
    // The folders of one level below `folder`, links left out.
    const auto folders_in = [](const std::filesystem::path& folder) {
        // Errors are not reported: a missing or unreadable folder yields an empty list, and an
        // error midway ends the list with what was found. Cleaning up therefore never stops the
        // start of the program.
        std::vector<std::filesystem::path> found;
        std::error_code error;
        for (std::filesystem::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
            std::error_code kind_error;
            if (it->symlink_status(kind_error).type() == std::filesystem::file_type::directory)
                found.push_back(it->path());
        }
        return found;
    };
    // course-proposals / workspace / actor / proposal / job.json
    for (const auto& workspace : folders_in(data_dir / "course-proposals")) {
        for (const auto& actor : folders_in(workspace)) {
            for (const auto& job : folders_in(actor)) remove_stale_temp_files(job / "job.json");
        }
    }
}

Result<ProposalRecord> parse_proposal_job(std::string_view text) {
    ZELK_TRY(check_json_text(text));
    OrderedJson document;
    JobFileReader reader(document);
    // False covers a syntax error as well as the reader's two refusals; the reader's own flags
    // tell which it was.
    if (!OrderedJson::sax_parse(text.begin(), text.end(), &reader)) {
        if (!reader.duplicate().empty()) return fail("duplicate field `" + reader.duplicate() + "`");
        if (reader.nested_too_deep()) return fail("recursion limit exceeded");
        return fail("invalid JSON");
    }
    return read_record(document);
}

Result<ProposalRecord> read_proposal_job(const std::filesystem::path& path) {
    // Close-on-exec keeps the descriptor from being inherited by a program started meanwhile from
    // another thread. Any failure to open, also one for lack of permission, counts as not found.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return fail(std::string(PROPOSAL_NOT_FOUND));
    // One byte more than the limit tells a file of exactly the limit from a larger one without
    // ever holding more than that in memory.
    std::string content;
    char buffer[65536];
    bool failed = false;
    while (content.size() <= MAX_PROPOSAL_JOB_BYTES) {
        // After 15 full reads, 983040 bytes are held and at most 16961 more are asked for, which
        // makes 1000001, one over the limit, and ends the loop.
        const std::size_t want = std::min(sizeof buffer, MAX_PROPOSAL_JOB_BYTES + 1 - content.size());
        const ssize_t n = ::read(fd, buffer, want);
        if (n < 0) {
            // A signal interrupted the call before anything was read, so it is repeated. Other
            // errors give up, and the part already read is not parsed.
            if (errno == EINTR) continue;
            failed = true;
            break;
        }
        if (n == 0) break;
        content.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    if (failed || content.size() > MAX_PROPOSAL_JOB_BYTES) return fail(std::string(PROPOSAL_UNREADABLE));
    auto record = parse_proposal_job(content);
    // The parser's detailed message is dropped, as the page knows only the fixed codes. An empty
    // file ends up here too.
    if (!record) return fail(std::string(PROPOSAL_UNREADABLE));
    return record;
}

// True means different, so a caller must not read it as equality. Ids that differ in letter case
// alone share a job file yet count as different requests.
bool compare_proposal_requests(const ProposalRequest& stored, const ProposalRequest& incoming) {
    return stored.id != incoming.id || stored.provider != incoming.provider ||
           stored.workspace_id != incoming.workspace_id || stored.actor_id != incoming.actor_id ||
           stored.locale != incoming.locale || !json_values_equal(stored.input, incoming.input);
}

// The preview key is present even without a preview, so the page can tell "none yet" by null.
OrderedJson build_proposal_status(const ProposalRecord& record) {
    OrderedJson out = OrderedJson::object();
    out["id"] = record.request.id;
    out["status"] = record.status;
    out["preview"] = record.preview ? OrderedJson(*record.preview) : OrderedJson(nullptr);
    return out;
}

}  // namespace zelk
