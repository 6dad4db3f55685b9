// SPDX-License-Identifier: GPL-2.0-or-later
/*
 * Fuzz target: orvod's record line. The first byte picks a message type of
 * the resource service (a method's request or reply), the rest is unpacked
 * as one; its line must be one line of printable text.
 */
#include "orvod.h"

#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    if (size == 0)
        return 0;
    const ProtobufCServiceDescriptor &service = cml_orvo__resource__descriptor;
    const unsigned pick = data[0] % (2 * service.n_methods);
    const unsigned method = pick / 2;
    const ProtobufCMessageDescriptor *type =
        pick % 2 == 0 ? service.methods[method].input : service.methods[method].output;
    ProtobufCMessage *message = protobuf_c_message_unpack(type, nullptr, size - 1, data + 1);
    if (message == nullptr)
        return 0;
    const std::string line = orvod_record_line(method, service.methods[method].name, message);
    if (line.empty() || line.back() != '\n')
        std::abort();
    for (std::size_t i = 0; i + 1 < line.size(); i++) {
        const unsigned char c = static_cast<unsigned char>(line[i]);
        if (c < 0x20 || c >= 0x7f)
            std::abort();
    }
    protobuf_c_message_free_unpacked(message, nullptr);
    return 0;
}
