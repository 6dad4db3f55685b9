// SPDX-License-Identifier: GPL-2.0-or-later
/*
 * orvod_links.cpp: the resource service as the orvod stand-in serves it: a
 * table of host-interface links kept in memory. Setting a link needs an
 * existing host interface and, for an area link, a VLAN id in 2..4094;
 * removing one needs a link that is there. Bridge and link-state calls are
 * answered as not supported.
 */
#include "orvod.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>
#include <net/if.h>
#include <unistd.h>

namespace {

// The Reply of the methods that answer with a status alone.
constexpr CmlOrvo__Reply ORVOD_LINKS_PLAIN_REPLY = CML_ORVO__REPLY__INIT;

// Packs message with status and, when status is not 0, the formatted text;
// returns status. Message is a reply type with status and error_text:
// CmlOrvo__Reply or CmlOrvo__LinkConfigReply.
template <typename Message>
__attribute__((format(printf, 4, 5))) int orvod_links_reply(ProtobufCBuffer *reply, Message message,
                                                            int status, const char *format, ...)
{
    char text[256] = "";
    if (format != nullptr) {
        va_list args;
        va_start(args, format);
        std::vsnprintf(text, sizeof text, format, args);
        va_end(args);
    }
    message.status = status;
    if (status != 0)
        message.error_text = text;
    protobuf_c_message_pack_to_buffer(&message.base, reply);
    return status;
}

// The link type as it arrived. protobuf-c stores whatever number a peer
// sends in the enum field, and C++ may not read an enum outside its
// values, so the field is read as the 32-bit integer it holds.
std::int32_t orvod_links_type(const CmlOrvo__LinkConfig &config)
{
    std::int32_t type;
    static_assert(sizeof type == sizeof config.link_type);
    std::memcpy(&type, &config.link_type, sizeof type);
    return type;
}

// Checks a set-link request: 0, or the status of the refusal after packing
// the refusal into reply.
int orvod_links_check(const CmlOrvo__LinkConfig &config, ProtobufCBuffer *reply)
{
    if (config.ifname[0] == '\0' || if_nametoindex(config.ifname) == 0)
        return orvod_links_reply(reply, ORVOD_LINKS_PLAIN_REPLY, ENODEV,
                                 "cannot set link on %s: no such interface", config.ifname);
    if (!config.has_link_type)
        return orvod_links_reply(reply, ORVOD_LINKS_PLAIN_REPLY, EINVAL,
                                 "cannot set link on %s: link type missing", config.ifname);
    const std::int32_t type = orvod_links_type(config);
    if (type != CML_ORVO__LINK_TYPE__LINK_TYPE_AREA) {
        if (type != CML_ORVO__LINK_TYPE__LINK_TYPE_CONTAINER &&
            type != CML_ORVO__LINK_TYPE__LINK_TYPE_HOST)
            return orvod_links_reply(reply, ORVOD_LINKS_PLAIN_REPLY, EINVAL,
                                     "cannot set link on %s: unknown link type %d", config.ifname,
                                     type);
        if (config.area_link != nullptr)
            return orvod_links_reply(reply, ORVOD_LINKS_PLAIN_REPLY, EINVAL,
                                     "cannot set link on %s: a link of type %d takes no area",
                                     config.ifname, type);
        return 0;
    }
    const CmlOrvo__AreaLinkConfig *area = config.area_link;
    if (area == nullptr || area->area_name[0] == '\0')
        return orvod_links_reply(reply, ORVOD_LINKS_PLAIN_REPLY, EINVAL,
                                 "cannot set link on %s: area missing", config.ifname);
    if (!area->has_vlan_id || area->vlan_id < CML_ORVO_RESOURCE_VLAN_ID_MIN ||
        area->vlan_id > CML_ORVO_RESOURCE_VLAN_ID_MAX)
        return orvod_links_reply(
            reply, ORVOD_LINKS_PLAIN_REPLY, ERANGE,
            "cannot set link on %s: VLAN id %s out of range %d..%d", config.ifname,
            area->has_vlan_id ? std::to_string(area->vlan_id).c_str() : "(none)",
            CML_ORVO_RESOURCE_VLAN_ID_MIN, CML_ORVO_RESOURCE_VLAN_ID_MAX);
    return 0;
}

void orvod_links_set(orvod_state &state, const CmlOrvo__LinkConfig &config, ProtobufCBuffer *reply)
{
    if (orvod_links_check(config, reply) != 0)
        return;
    orvod_link link;
    link.link_type = orvod_links_type(config);
    link.has_mtu = config.has_mtu;
    link.mtu = config.mtu;
    if (config.area_link != nullptr) {
        link.has_area = true;
        link.area_name = config.area_link->area_name;
        link.has_vlan_id = config.area_link->has_vlan_id;
        link.vlan_id = config.area_link->vlan_id;
    }
    state.links.insert_or_assign(config.ifname, std::move(link));
    orvod_links_reply(reply, ORVOD_LINKS_PLAIN_REPLY, 0, nullptr);
}

void orvod_links_remove(orvod_state &state, const CmlOrvo__Link &request, ProtobufCBuffer *reply)
{
    auto it = state.links.find(std::string_view(request.ifname));
    if (it == state.links.end()) {
        orvod_links_reply(reply, ORVOD_LINKS_PLAIN_REPLY, ENOENT,
                          "cannot remove link on %s: no link on this interface", request.ifname);
        return;
    }
    state.links.erase(it);
    orvod_links_reply(reply, ORVOD_LINKS_PLAIN_REPLY, 0, nullptr);
}

// A LinkConfig message that points into one table entry.
struct orvod_link_message {
    CmlOrvo__LinkConfig config = CML_ORVO__LINK_CONFIG__INIT;
    CmlOrvo__AreaLinkConfig area = CML_ORVO__AREA_LINK_CONFIG__INIT;

    orvod_link_message(const std::string &ifname, const orvod_link &link)
    {
        config.ifname = const_cast<char *>(ifname.c_str());
        config.has_link_type = 1;
        config.link_type = static_cast<CmlOrvo__LinkType>(link.link_type);
        config.has_mtu = link.has_mtu;
        config.mtu = link.mtu;
        if (link.has_area) {
            area.area_name = const_cast<char *>(link.area_name.c_str());
            area.has_vlan_id = link.has_vlan_id;
            area.vlan_id = link.vlan_id;
            config.area_link = &area;
        }
    }
    orvod_link_message(const orvod_link_message &) = delete;
    orvod_link_message &operator=(const orvod_link_message &) = delete;
};

void orvod_links_get(const orvod_state &state, const CmlOrvo__Link &request, ProtobufCBuffer *reply)
{
    CmlOrvo__LinkConfigReply message = CML_ORVO__LINK_CONFIG_REPLY__INIT;
    auto it = state.links.find(std::string_view(request.ifname));
    if (it == state.links.end()) {
        orvod_links_reply(reply, message, ENOENT,
                          "cannot get link on %s: no link on this interface", request.ifname);
        return;
    }
    orvod_link_message link(it->first, it->second);
    message.link = &link.config;
    protobuf_c_message_pack_to_buffer(&message.base, reply);
}

void orvod_links_list(const orvod_state &state, ProtobufCBuffer *reply)
{
    std::vector<std::unique_ptr<orvod_link_message>> links;
    std::vector<CmlOrvo__LinkConfig *> pointers;
    for (const auto &[ifname, link] : state.links) {
        links.push_back(std::make_unique<orvod_link_message>(ifname, link));
        pointers.push_back(&links.back()->config);
    }
    CmlOrvo__LinkListReply message = CML_ORVO__LINK_LIST_REPLY__INIT;
    message.n_link = pointers.size();
    message.link = pointers.data();
    protobuf_c_message_pack_to_buffer(&message.base, reply);
}

void orvod_links_record(const orvod_state &state, unsigned method_index,
                        const ProtobufCMessage *request)
{
    if (state.record_fd < 0)
        return;
    const std::string line = orvod_record_line(
        method_index, cml_orvo__resource__descriptor.methods[method_index].name, request);
    // One write per line on an O_APPEND descriptor keeps lines whole.
    (void)::write(state.record_fd, line.data(), line.size());
}

} // namespace

int orvod_links_handle(void *data, unsigned method_index, const ProtobufCMessage *request,
                       ProtobufCBuffer *reply)
{
    auto &state = *static_cast<orvod_state *>(data);
    // The record names the method, so an index outside the service is
    // refused before anything looks it up.
    if (method_index >= cml_orvo__resource__descriptor.n_methods)
        return -1;
    orvod_links_record(state, method_index, request);
    switch (method_index) {
    case CML_ORVO_RESOURCE_METHOD_LIST_LINKS:
        orvod_links_list(state, reply);
        return 0;
    case CML_ORVO_RESOURCE_METHOD_GET_LINK:
        orvod_links_get(state, *reinterpret_cast<const CmlOrvo__Link *>(request), reply);
        return 0;
    case CML_ORVO_RESOURCE_METHOD_SET_BRIDGE:
    case CML_ORVO_RESOURCE_METHOD_REMOVE_BRIDGE:
    case CML_ORVO_RESOURCE_METHOD_SET_LINK_STATE:
        orvod_links_reply(reply, ORVOD_LINKS_PLAIN_REPLY, ENOSYS, "cannot %s: not supported",
                          cml_orvo__resource__descriptor.methods[method_index].name);
        return 0;
    case CML_ORVO_RESOURCE_METHOD_SET_LINK:
        orvod_links_set(state, *reinterpret_cast<const CmlOrvo__LinkConfig *>(request), reply);
        return 0;
    case CML_ORVO_RESOURCE_METHOD_REMOVE_LINK:
        orvod_links_remove(state, *reinterpret_cast<const CmlOrvo__Link *>(request), reply);
        return 0;
    }
    return -1;
}
