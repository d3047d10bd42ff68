/*
 * Carries out one upload call from start to finish and makes its idempotency key stick to one
 * upload. A call checks the session and the account, then looks for a journal under the key: if
 * there is one it only reads back that upload's status, otherwise it shows the picker, measures
 * and hashes the file, writes the journal and sends the file. The journal has to be on disk before
 * sending starts, because it is what keeps a repeated key from uploading twice. The body is read
 * from the descriptor opened for hashing and hashed again on the way out, so a file that changes
 * in between is noticed.
 */
#include "upload/upload_tool.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>

#include "base/digest.h"
#include "base/random.h"
#include "base/utf8.h"
#include "base/uuid.h"
#include "upload/local_upload_mcp.h"

namespace zelk {
namespace {

struct FileType {
    const char* extension;
    const char* content_type;
};

// Extensions are in lower case because the lookup lowers the file's extension before comparing. A
// content type beginning with "image/" also selects the image size limit, so a new row decides
// both.
constexpr std::array<FileType, 13> FILE_TYPES = {{
    {"jpg", "image/jpeg"},
    {"jpeg", "image/jpeg"},
    {"png", "image/png"},
    {"gif", "image/gif"},
    {"webp", "image/webp"},
    {"pdf", "application/pdf"},
    {"txt", "text/plain"},
    {"csv", "text/csv"},
    {"ics", "text/calendar"},
    {"zip", "application/zip"},
    {"docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
    {"xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
    {"pptx", "application/vnd.openxmlformats-officedocument.presentationml.presentation"},
}};

// Owns one descriptor and closes it on every return path. Copying is barred because two owners
// would close the same number twice, by which time it may belong to another file. The negative
// result of a failed open may be held and is not closed.
class FileDescriptor {
public:
    explicit FileDescriptor(int fd) : fd_(fd) {}
    ~FileDescriptor() {
        if (fd_ >= 0) ::close(fd_);
    }
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

// The piece in which a picked file is read: large enough for few calls, small enough that reading
// a 50 MiB file costs little memory.
constexpr std::size_t READ_PIECE_BYTES = 256 * 1024;

// Covers the ASCII controls, DEL and the range 0x80 to 0x9F.
bool is_control(char32_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F); }

bool is_valid_filename(std::string_view name) {
    // The UTF-8 test stands before the count and the decoding loop, so both work on valid text
    // only.
    if (name.empty() || !is_valid_utf8(name) || utf8_count(name) > UPLOAD_FILENAME_MAX_CHARS) return false;
    for (std::size_t pos = 0; pos < name.size();) {
        // The decoder moves `pos` past the character it reads, which is why the loop has no
        // increment of its own.
        const char32_t c = utf8_decode_next(name, pos);
        if (is_control(c) || c == U'"' || c == U'\'' || c == U'\\' || c == U'/') return false;
    }
    return true;
}

// Reads until `limit` bytes or the end, retrying interrupted reads.
bool read_up_to(int fd, std::string& out, std::size_t limit) {
    // The buffer is sized to the limit first and cut to what arrived at the end. With a limit
    // above zero, an empty `out` and a true return therefore mean end of file. After a false
    // return it still has its full size and must not be used.
    out.resize(limit);
    std::size_t filled = 0;
    while (filled < limit) {
        const ssize_t got = ::read(fd, out.data() + filled, limit - filled);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return false;
        if (got == 0) break;
        filled += static_cast<std::size_t>(got);
    }
    out.resize(filled);
    return true;
}

bool same_time(const timespec& a, const timespec& b) { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; }

Result<std::string> new_upload_id() {
    auto bytes = random_bytes(16);
    if (!bytes) return fail(bytes.error());
    UuidBytes uuid;
    for (std::size_t i = 0; i < uuid.size(); ++i) uuid[i] = (*bytes)[i];
    // Byte 6 takes version 4 in its high half and byte 8 the variant bits 10 at its top; the rest
    // stays random. For example 0xAB becomes 0x0B | 0x40 = 0x4B, and 0xFF becomes 0x3F | 0x80 =
    // 0xBF.
    uuid[6] = static_cast<std::uint8_t>((uuid[6] & 0x0F) | 0x40);
    uuid[8] = static_cast<std::uint8_t>((uuid[8] & 0x3F) | 0x80);
    return format_uuid(uuid);
}

bool sync_fd(int fd) {
    while (::fsync(fd) != 0) {
        if (errno != EINTR) return false;
    }
    return true;
}

Json failure_before_upload(std::string_view code) {
    return Json{{"code", std::string(code)},
                {"complete", false},
                {"next", std::string(NEXT_BEFORE_UPLOAD)},
                {"state", "unverified"}};
}

// Includes the upload id, since the journal has by then tied the key to it and a later call with
// the same key asks for its status.
Json failure_after_upload(std::string_view code, const std::string& upload_id) {
    return Json{{"code", std::string(code)},
                {"complete", false},
                {"next", std::string(NEXT_AFTER_UPLOAD)},
                {"state", "unverified"},
                {"upload_id", upload_id}};
}

// Reads back an earlier upload of this key; shows no picker and writes nothing.
Result<Json> recover_upload(const ApiContext& api, const UploadToolContext& context, const Arguments& arguments,
                            const std::filesystem::path& journal) {
    auto bytes = read_upload_journal(journal);
    if (!bytes) return fail(bytes.error());
    auto entry = parse_json(*bytes);
    if (!entry) return fail("invalid_upload_journal");
    const auto hash = entry->is_object() ? entry->find("arguments_sha256") : entry->end();
    // The hash is compared before the record is looked at, so a key reused with another path hint
    // is answered as a conflict. An entry without a text hash gets the same answer.
    if (!entry->is_object() || hash == entry->end() || !hash->is_string() ||
        hash->get_ref<const std::string&>() != hash_upload_arguments(arguments)) {
        return fail("idempotency_conflict");
    }
    const auto record_it = entry->find("record");
    // A missing record is passed on as null, which the deserializer refuses, so it ends in the
    // same error as a malformed one.
    auto record = deserialize_upload_record(record_it == entry->end() ? Json(nullptr) : *record_it);
    // The upload id goes into an API path, so a journal edited by hand must not be able to steer it.
    if (!record || record->actor != context.actor || record->workspace != context.workspace ||
        !is_canonical_uuid(record->upload_id)) {
        return fail("invalid_upload_journal");
    }
    return read_upload_status(api, *record);
}

// Creates the journal exclusively and durably: the file and then its folder entry reach the disk
// before the first byte of the upload is sent.
Result<void> write_upload_journal(const std::filesystem::path& path, const Arguments& arguments,
                                  const UploadRecord& record) {
    // O_EXCL settles a race: if two processes use the same key, only one creates the file and the
    // other stops before sending anything. Any other failure to open gives the same code.
    // O_NOFOLLOW refuses a symbolic link as the last part of the path, and mode 0600 gives access
    // to the owner alone.
    FileDescriptor fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (fd.get() < 0) return fail("journal_conflict");
    const std::string text = dump_compact(
        Json{{"arguments_sha256", hash_upload_arguments(arguments)}, {"record", serialize_upload_record(record)}});
    std::size_t written = 0;
    while (written < text.size()) {
        const ssize_t n = ::write(fd.get(), text.data() + written, text.size() - written);
        if (n < 0 && errno == EINTR) continue;
        // A return of zero counts as failure too, since the loop would otherwise repeat without
        // progress.
        if (n <= 0) return fail("journal_unavailable");
        written += static_cast<std::size_t>(n);
    }
    if (!sync_fd(fd.get())) return fail("journal_unavailable");
    // Syncing the file does not by itself make its name in the folder durable. Without this second
    // sync a crash could lose the entry, and the same key would then start a second upload.
    FileDescriptor folder(::open(path.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (folder.get() < 0 || !sync_fd(folder.get())) return fail("journal_unavailable");
    return {};
}

// Runs with `context.busy` held by call_upload_tool. The steps go from cheap and harmless to
// lasting: a failure before the journal is written leaves the key free for another try.
Json run_upload_call(UploadToolContext& context, const Arguments& arguments) {
    const auto run_id = context.active_run_id ? context.active_run_id() : std::nullopt;
    if (!run_id) return failure_before_upload(UPLOAD_SESSION_INACTIVE);
    // Pins the run that is active now. A run that starts while the picker is open has another id
    // and so does not inherit this call.
    const RunCurrentCheck run_current = make_run_current_check(context.active_run_id, *run_id);
    // Captures by reference. The API context below gets this function and so must not be used
    // after this call has returned.
    const auto session_check = [&] {
        return check_upload_session(context.services.session, context.actor, context.workspace, run_current);
    };
    if (auto token = session_check(); !token) return failure_before_upload(token.error());

    if (!http_client_available()) return failure_before_upload("http_unavailable");
    const HttpClient client(context.services.http);
    const ApiContext api{&client, context.services.destinations, session_check};

    // The session check only compares what the token itself says, so the service is asked here
    // whose token it is, before any folder, journal or picker is touched.
    auto me = call_vaskor_api(api, "GET", "/api/auth/me");
    if (!me) return failure_before_upload(me.error());
    const auto id = me->is_object() ? me->find("id") : me->end();
    if (!me->is_object() || id == me->end() || !id->is_string() || id->get_ref<const std::string&>() != context.actor) {
        return failure_before_upload(SESSION_ACTOR_WORKSPACE_CHANGED);
    }

    if (!context.services.data_dir) return failure_before_upload("journal_unavailable");
    const std::filesystem::path folder = *context.services.data_dir / UPLOAD_JOURNAL_FOLDER;
    std::error_code error;
    std::filesystem::create_directories(folder, error);
    // create_directories reports no error for a folder that already exists; the second test makes
    // sure that the path really is a folder.
    if (error || !std::filesystem::is_directory(folder, error)) return failure_before_upload("journal_unavailable");
    const auto journal =
        upload_journal_path(*context.services.data_dir, context.actor, context.workspace, arguments.idempotency_key);

    struct stat existing {};
    // An existing entry means the key has been used, so the call takes the recovery path and
    // returns. A journal that appears after this test is still caught by the exclusive create in
    // write_upload_journal.
    if (::stat(journal.c_str(), &existing) == 0) {
        auto recovered = recover_upload(api, context, arguments, journal);
        return recovered ? std::move(*recovered) : failure_before_upload(recovered.error());
    }

    auto picked = request_upload_picker(context.services.picker, context.workspace_label, context.workspace,
                                        context.locale, arguments.path_hint, run_current);
    if (!picked) return failure_before_upload(picked.error());
    // The user may have kept the picker open for a long time, so the token may have expired or
    // changed since the first check. It is tested again before the file is opened.
    if (auto token = session_check(); !token) return failure_before_upload(token.error());
    auto source = read_upload_source(*picked, context.actor, context.workspace);
    if (!source) return failure_before_upload(source.error());
    // Comes after the file is read because the record needs its size, hash and new id, and before
    // the upload so that the id is known even if sending is cut short.
    if (auto written = write_upload_journal(journal, arguments, source->record); !written) {
        return failure_before_upload(written.error());
    }
    // From here on the upload id belongs to this key; the journal is never rewritten or removed.
    UploadFileBody body(*source);
    auto uploaded = upload_to_media_library(api, source->record, body.source());
    if (!uploaded) {
        // A changed file stops the body, which the upload reports only as its own failure. The
        // body's flag knows the cause and therefore goes first.
        return failure_after_upload(body.changed() ? "file_changed_during_read" : uploaded.error(),
                                    source->record.upload_id);
    }
    return std::move(*uploaded);
}

}  // namespace

// Covers the path hint alone, as the key is already part of the journal's file name. A missing
// hint is hashed as null and so differs from an empty text.
std::string hash_upload_arguments(const Arguments& arguments) {
    return sha256_hex(
        dump_compact(Json{{"path_hint", arguments.path_hint ? Json(*arguments.path_hint) : Json(nullptr)}}));
}

std::filesystem::path upload_journal_path(const std::filesystem::path& data_dir, std::string_view actor,
                                          std::string_view workspace, std::string_view idempotency_key) {
    // The newlines keep the parts apart: without them "ab" + "c" and "a" + "bc" would give the
    // same name. Hashing makes a name of fixed length with no path separators, whatever the key
    // contains.
    const std::string name = std::string(actor) + "\n" + std::string(workspace) + "\n" + std::string(idempotency_key);
    return data_dir / UPLOAD_JOURNAL_FOLDER / (sha256_hex(name) + ".json");
}

Result<std::string> read_upload_journal(const std::filesystem::path& path) {
    // O_NONBLOCK keeps the open from hanging on a named pipe without a writer. The file type is
    // then read from the open descriptor, so the test applies to the very file that is read.
    FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (fd.get() < 0) return fail("journal_unavailable");
    struct stat status {};
    if (::fstat(fd.get(), &status) != 0) return fail("journal_unavailable");
    if (!S_ISREG(status.st_mode) || static_cast<std::uint64_t>(status.st_size) > JOURNAL_LIMIT_BYTES) {
        return fail("invalid_upload_journal");
    }
    std::string bytes;
    // Asks for one byte past the limit. A file that grows after the size test can therefore make
    // this function return at most that much.
    if (!read_up_to(fd.get(), bytes, JOURNAL_LIMIT_BYTES + 1)) return fail("journal_unavailable");
    return bytes;
}

std::optional<std::string> upload_content_type(std::string_view filename) {
    // The last dot counts: "a.tar.zip" is a zip file and "name." has an empty extension, which
    // matches no type. A name without a dot is taken whole, so a file called "pdf" counts as a
    // PDF.
    const auto dot = filename.rfind('.');
    const std::string_view extension = dot == std::string_view::npos ? filename : filename.substr(dot + 1);
    std::string lower(extension);
    for (char& c : lower) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    for (const FileType& type : FILE_TYPES) {
        if (lower == type.extension) return std::string(type.content_type);
    }
    return std::nullopt;
}

Result<UploadSource> read_upload_source(const std::filesystem::path& path, std::string_view actor,
                                        std::string_view workspace) {
    // Refused before the file is opened, as both ids end up in the record.
    if (!is_canonical_uuid(actor) || !is_canonical_uuid(workspace)) return fail("invalid_actor_workspace");
    const std::string filename = path.filename().string();
    if (!is_valid_filename(filename)) return fail("invalid_filename");
    const auto content_type = upload_content_type(filename);
    if (!content_type) return fail("unsupported_file_type");
    const std::uint64_t limit =
        content_type->starts_with("image/") ? IMAGE_UPLOAD_LIMIT_BYTES : FILE_UPLOAD_LIMIT_BYTES;

    UploadSource source;
    // The descriptor stays open in the returned source and the upload reads through it, so
    // replacing the file at this path later does not change what is sent. The flags refuse a
    // symbolic link as the last part and keep a named pipe from blocking the open.
    source.file = UniqueFd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    const int fd = source.file.get();
    if (fd < 0) return fail("file_unavailable");
    struct stat before {};
    if (::fstat(fd, &before) != 0) return fail("file_unavailable");
    // The lower bound refuses empty files and also makes the cast to unsigned valid.
    if (!S_ISREG(before.st_mode) || before.st_size < 1 || static_cast<std::uint64_t>(before.st_size) > limit) {
        return fail("invalid_file_size_or_type");
    }
    // Measured and hashed piece by piece, up to one byte past the limit.
    Sha256Stream hash;
    std::string piece;
    std::uint64_t size = 0;
    while (size <= limit) {
        // The extra byte reveals a file that has grown. With a limit of 10 and a file that went
        // from 10 to 12 bytes, 11 are read, the loop ends, and 11 differs from the first size of
        // 10.
        const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(READ_PIECE_BYTES, limit + 1 - size));
        if (!read_up_to(fd, piece, want)) return fail("file_unavailable");
        if (piece.empty()) break;
        size += piece.size();
        hash.update(piece);
    }
    struct stat after {};
    if (::fstat(fd, &after) != 0) return fail("file_unavailable");
    // The count of bytes read, the size and both times have to agree with the state before
    // reading. The change time is included because a program can set the modification time back
    // after an edit.
    if (size != static_cast<std::uint64_t>(before.st_size) || after.st_size != before.st_size ||
        !same_time(after.st_mtim, before.st_mtim) || !same_time(after.st_ctim, before.st_ctim)) {
        return fail("file_changed_during_read");
    }
    auto upload_id = new_upload_id();
    if (!upload_id) return fail("file_unavailable");
    source.record =
        UploadRecord{std::string(actor), std::string(workspace), std::move(*upload_id), filename, *content_type, size,
                     hash.finish_hex()};
    return source;
}

UploadFileBody::UploadFileBody(const UploadSource& source) : upload_(source) {
    source_.size = source.record.size_bytes;
    // The callback holds `this`, so the object must stay where it is while the upload uses
    // source().
    source_.read = [this](char* buffer, std::size_t room) { return read(buffer, room); };
}

// Gives the number of bytes placed in the buffer, 0 at the end, or none once the file is found
// changed. That state is final: later calls fail without reading.
std::optional<std::size_t> UploadFileBody::read(char* buffer, std::size_t room) {
    const std::uint64_t size = upload_.record.size_bytes;
    if (changed_) return std::nullopt;
    if (offset_ == size) return 0;
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(room, size - offset_));
    std::size_t filled = 0;
    while (filled < want) {
        // Reads at an explicit offset because read_upload_source has left the descriptor's own
        // position at the end of the file.
        const ssize_t got =
            ::pread(upload_.file.get(), buffer + filled, want - filled, static_cast<off_t>(offset_ + filled));
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) {
            // Shorter than recorded, or unreadable: nothing more may go out.
            changed_ = true;
            return std::nullopt;
        }
        filled += static_cast<std::size_t>(got);
    }
    hash_.update(std::string_view(buffer, filled));
    offset_ += filled;
    // The hash is compared before the last piece is handed over, so a changed file never goes out
    // whole. For 300 bytes and a room of 200, the first call gives 200; the second reads the last
    // 100 and, on a mismatch, returns none and holds them back.
    if (offset_ == size && hash_.finish_hex() != upload_.record.source_sha256) {
        changed_ = true;
        return std::nullopt;
    }
    return filled;
}

Json call_upload_tool(UploadToolContext& context, const Arguments& arguments) {
    if (check_upload_arguments(arguments)) return failure_before_upload(INVALID_UPLOAD_ARGUMENTS);
    // A second call is refused at once and does not queue behind a picker that may stay open for
    // long. The lock is held until the whole call has ended.
    std::unique_lock busy(context.busy, std::try_to_lock);
    if (!busy.owns_lock()) return failure_before_upload("upload_in_progress");
    try {
        return run_upload_call(context, arguments);
    } catch (const std::exception&) {
        // An allocation failure (a 50 MiB file) or a JSON surprise still answers as a result.
        return failure_before_upload("file_unavailable");
    }
}

}  // namespace zelk
