// The single-instance message reader, which reads what any local process writes to the socket:
// any body is refused or read, and what is read encodes back to the same bytes.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "platform/linux/single_instance.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view body(reinterpret_cast<const char*>(data), size);
    auto message = zelk::decode_launch_body(body);
    if (!message) return 0;
    const std::string encoded = zelk::encode_launch_message(message->args, message->cwd);
    if (encoded.size() != body.size() + 4 || std::string_view(encoded).substr(4) != body) std::abort();
    (void)zelk::deep_link_urls(message->args);
    return 0;
}
