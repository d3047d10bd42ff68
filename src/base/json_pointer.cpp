/*
 * Walks a JSON value one pointer token at a time, undoing the escapes of each token before using
 * it as a member name or an array index. A failed step ends the walk with a null pointer, which
 * the string look-up turns into nullopt. The result points into the caller's value, so it is valid
 * no longer than that value stays unchanged.
 */
#include "base/json_pointer.h"

namespace zelk {
namespace {

// Array index as RFC 6901 writes it: "0", or digits without a leading zero.
std::optional<std::size_t> array_index(std::string_view token) {
    // The length limit keeps the index below 10^18, which a 64-bit size_t holds without overflow.
    if (token.empty() || token.size() > 18 || (token.size() > 1 && token[0] == '0')) {
        return std::nullopt;
    }
    std::size_t index = 0;
    for (char c : token) {
        if (c < '0' || c > '9') {
            return std::nullopt;
        }
        index = index * 10 + static_cast<std::size_t>(c - '0');
    }
    return index;
}

}  // namespace

const Json* find_at_pointer(const Json& root, std::string_view pointer) {
    if (pointer.empty()) {
        return &root;
    }
    if (pointer.front() != '/') {
        return nullptr;
    }
    const Json* current = &root;
    // For "/a/0" this is 1, then 3. After a trailing slash it equals the pointer's length, which
    // gives one last empty token.
    std::size_t pos = 1;
    while (true) {
        const std::size_t slash = pointer.find('/', pos);
        const std::string_view raw =
            pointer.substr(pos, slash == std::string_view::npos ? std::string_view::npos : slash - pos);
        std::string token;
        for (std::size_t i = 0; i < raw.size(); ++i) {
            if (raw[i] != '~') {
                token.push_back(raw[i]);
            } else if (i + 1 < raw.size() && (raw[i + 1] == '0' || raw[i + 1] == '1')) {
                // Decoding in a single pass turns "~01" into "~1"; a second pass would make it
                // "/".
                token.push_back(raw[i + 1] == '0' ? '~' : '/');
                ++i;
            } else {
                return nullptr;
            }
        }
        if (current->is_object()) {
            const auto it = current->find(token);
            if (it == current->end()) {
                return nullptr;
            }
            current = &*it;
        } else if (current->is_array()) {
            const std::optional<std::size_t> index = array_index(token);
            if (!index || *index >= current->size()) {
                return nullptr;
            }
            current = &(*current)[*index];
        } else {
            return nullptr;
        }
        if (slash == std::string_view::npos) {
            return current;
        }
        pos = slash + 1;
    }
}

std::optional<std::string> json_pointer_str(const Json& value, std::string_view pointer) {
    const Json* found = find_at_pointer(value, pointer);
    if (found == nullptr || !found->is_string()) {
        return std::nullopt;
    }
    return found->get<std::string>();
}

}  // namespace zelk
