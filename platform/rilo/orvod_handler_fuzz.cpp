// SPDX-License-Identifier: GPL-2.0-or-later
/*
 * Fuzz target: orvod's request handler. The first byte picks the method,
 * the rest is its request as the server would unpack it; a handled request
 * must pack a reply of the method's output type, which unpacks again and
 * carries a status with a text when it is a refusal.
 */
#include "orvod.h"

#include <cstdlib>
#include <cstring>
#include <fcntl.h>

namespace {

struct orvod_handler_fuzz_buffer {
    ProtobufCBufferSimple simple;
    std::uint8_t scratch[256];
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    // Recording too, into nowhere: the record names the method.
    static orvod_state state = [] {
        orvod_state s;
        s.record_fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
        return s;
    }();
    if (size == 0)
        return 0;
    const ProtobufCServiceDescriptor &service = cml_orvo__resource__descriptor;
    // One past the last method too: the handler must refuse what it does not know.
    const unsigned method = data[0] % (service.n_methods + 1);
    if (method == service.n_methods) {
        ProtobufCBufferSimple none = PROTOBUF_C_BUFFER_SIMPLE_INIT(nullptr);
        CmlOrvo__Link link = CML_ORVO__LINK__INIT;
        link.ifname = const_cast<char *>("lo");
        if (orvod_links_handle(&state, method, &link.base, &none.base) == 0)
            std::abort();
        PROTOBUF_C_BUFFER_SIMPLE_CLEAR(&none);
        return 0;
    }
    ProtobufCMessage *request =
        protobuf_c_message_unpack(service.methods[method].input, nullptr, size - 1, data + 1);
    if (request == nullptr)
        return 0;
    orvod_handler_fuzz_buffer buffer;
    buffer.simple = PROTOBUF_C_BUFFER_SIMPLE_INIT(buffer.scratch);
    if (orvod_links_handle(&state, method, request, &buffer.simple.base) != 0)
        std::abort();
    ProtobufCMessage *reply = protobuf_c_message_unpack(service.methods[method].output, nullptr,
                                                        buffer.simple.len, buffer.simple.data);
    if (reply == nullptr)
        std::abort();
    // Every reply type begins with status and error_text.
    const auto *plain = reinterpret_cast<const CmlOrvo__Reply *>(reply);
    if (plain->status != 0 && (plain->error_text == nullptr || plain->error_text[0] == '\0'))
        std::abort();
    protobuf_c_message_free_unpacked(reply, nullptr);
    PROTOBUF_C_BUFFER_SIMPLE_CLEAR(&buffer.simple);
    protobuf_c_message_free_unpacked(request, nullptr);
    return 0;
}
