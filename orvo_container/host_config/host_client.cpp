// SPDX-License-Identifier: GPL-2.0-or-later
/*
 * host_client.cpp: the tool's one call to the management daemon's resource
 * service (set-link or remove-link), and the signal handler that tears the
 * client down when the tool is interrupted.
 *
 * The handle lives in a lock-free atomic so that the handler and the main
 * flow never both own the client: whoever takes it out of the handle with
 * an exchange owns it. The handler only closes the socket (close is safe in
 * a handler, free is not) and ends the process at once, so what it leaves
 * allocated goes with the process.
 */
#include "host_config.h"

#include "resource_rilo_api.h"
#include "rilo.h"

// The one-client rule is checked in every build, release builds included.
#undef NDEBUG
#include <atomic>
#include <cassert>
#include <cstddef>
#include <cstdio>
#include <memory>
#include <unistd.h>

namespace {

std::atomic<rilo_client *> orvod_resource_client{nullptr};
static_assert(std::atomic<rilo_client *>::is_always_lock_free,
              "the signal handler needs a lock-free handle");

// Readiness checks before the connect, one second apart.
constexpr int HOST_CLIENT_READY_CHECKS = 5;
constexpr unsigned HOST_CLIENT_READY_INTERVAL_SECONDS = 1;

// Destroys the client in the handle, if any, at the end of the call.
struct host_client_guard {
    host_client_guard() = default;
    host_client_guard(const host_client_guard &) = delete;
    host_client_guard &operator=(const host_client_guard &) = delete;
    ~host_client_guard()
    {
        rilo_destroy_client_and_transport(orvod_resource_client.exchange(nullptr));
    }
};

struct host_client_reply_free {
    void operator()(ProtobufCMessage *reply) const
    {
        protobuf_c_message_free_unpacked(reply, &rilo_memory_allocator);
    }
};
using host_client_reply_ptr = std::unique_ptr<ProtobufCMessage, host_client_reply_free>;

// Waits, a bounded time, for the daemon's socket; the connect decides anyway.
void host_client_wait_ready()
{
    for (int check = 0; check < HOST_CLIENT_READY_CHECKS; check++) {
        if (rilo_client_unix_server_ready(&cml_orvo__resource__descriptor) >= 0)
            return;
        (void)::sleep(HOST_CLIENT_READY_INTERVAL_SECONDS);
    }
}

} // namespace

int orvo_container_host_client_init(const char *ifname, bool add, const char *area,
                                    std::int32_t vlan_id)
{
    assert(orvod_resource_client == NULL);
    host_client_guard guard;
    rilo_client *client = rilo_create_client_unix(&cml_orvo__resource__descriptor);
    if (client == nullptr)
        return -1;
    orvod_resource_client.store(client);

    host_client_wait_ready();
    if (rilo_client_connect(client) != 0)
        return -1;

    CmlOrvo__LinkConfig config = CML_ORVO__LINK_CONFIG__INIT;
    CmlOrvo__AreaLinkConfig area_link = CML_ORVO__AREA_LINK_CONFIG__INIT;
    CmlOrvo__Link link = CML_ORVO__LINK__INIT;
    const ProtobufCMessage *request;
    unsigned method;
    if (add) {
        config.ifname = const_cast<char *>(ifname);
        config.has_link_type = 1;
        if (area != nullptr) {
            area_link.area_name = const_cast<char *>(area);
            area_link.has_vlan_id = 1;
            area_link.vlan_id = vlan_id;
            config.area_link = &area_link;
            config.link_type = CML_ORVO__LINK_TYPE__LINK_TYPE_AREA;
        } else {
            config.link_type = CML_ORVO__LINK_TYPE__LINK_TYPE_CONTAINER;
        }
        request = &config.base;
        method = CML_ORVO_RESOURCE_METHOD_SET_LINK;
    } else {
        link.ifname = const_cast<char *>(ifname);
        request = &link.base;
        method = CML_ORVO_RESOURCE_METHOD_REMOVE_LINK;
    }

    ProtobufCMessage *unpacked = nullptr;
    if (rilo_api_invoke(client, &cml_orvo_resource_rilo_api_descriptor, method, request,
                        &unpacked) != 0)
        return -1;
    host_client_reply_ptr reply(unpacked);
    if (!reply || reply->descriptor != &cml_orvo__reply__descriptor)
        return -1;
    const auto *answer = reinterpret_cast<const CmlOrvo__Reply *>(reply.get());
    if (answer->status != 0) {
        std::printf("Failed to set link: %s\n",
                    answer->error_text != nullptr ? answer->error_text : "");
        return -1;
    }
    return 0;
}

void host_config_signal_handler(int)
{
    rilo_client_close_transport(orvod_resource_client.exchange(nullptr));
    ::_exit(0);
}
