// SPDX-License-Identifier: GPL-2.0-or-later
/*
 * Fuzz target: what a client can send the server. The input is the byte
 * stream of one connection: frames are cut from it as the server cuts them
 * and each whole one is answered through orvod's handler; every answer
 * must be one well-formed reply frame. The same bytes are then read as a
 * reply the client unpacks.
 */
#include "orvod.h"
#include "rilo_frame.pb-c.h"
#include "rilo_internal.h"

#include <cstdlib>

namespace {

// The client's side of a reply frame's payload, as rilo_api_invoke reads it.
void rilo_frame_fuzz_client(const std::uint8_t *payload, std::size_t size)
{
    rilo_unpacked_ptr<Rilo__Result> result(rilo__result__unpack(nullptr, size, payload));
    if (!result || result->code != 0 || !result->has_reply)
        return;
    for (unsigned i = 0; i < cml_orvo__resource__descriptor.n_methods; i++) {
        ProtobufCMessage *reply = protobuf_c_message_unpack(
            cml_orvo__resource__descriptor.methods[i].output, &rilo_memory_allocator,
            result->reply.len, result->reply.data);
        if (reply != nullptr)
            protobuf_c_message_free_unpacked(reply, &rilo_memory_allocator);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    static orvod_state state;
    std::size_t offset = 0;
    while (offset < size) {
        std::size_t frame_size = 0;
        if (rilo_frame_decode(data + offset, size - offset, &frame_size) != 1)
            break;
        const std::uint8_t *payload = data + offset + RILO_FRAME_HEADER;
        const std::size_t payload_size = frame_size - RILO_FRAME_HEADER;
        rilo_bytes reply;
        if (!rilo_server_answer(&cml_orvo_resource_rilo_api_descriptor, orvod_links_handle, &state,
                                payload, payload_size, reply))
            break;
        std::size_t reply_size = 0;
        if (rilo_frame_decode(reply.data, reply.size, &reply_size) != 1 || reply_size != reply.size)
            std::abort();
        rilo_unpacked_ptr<Rilo__Result> result(rilo__result__unpack(
            nullptr, reply.size - RILO_FRAME_HEADER, reply.data + RILO_FRAME_HEADER));
        if (!result)
            std::abort();
        rilo_frame_fuzz_client(payload, payload_size);
        offset += frame_size;
    }
    return 0;
}
