/* SPDX-License-Identifier: GPL-2.0-or-later */
/*
 * orvod.h: what the orvod stand-in's files (orvod*.cpp) share: its link
 * table and its request record. orvod is no part of the library.
 */
#ifndef ORVOD_H
#define ORVOD_H

#include "resource_rilo_api.h"

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>

// One link that orvod holds, as it arrived.
struct orvod_link {
    std::int32_t link_type = 0;
    bool has_area = false;
    std::string area_name;
    std::int32_t vlan_id = 0;
    bool has_vlan_id = false;
    bool has_mtu = false;
    std::uint32_t mtu = 0;
};

struct orvod_state {
    std::map<std::string, orvod_link, std::less<>> links; // by interface name
    int record_fd = -1;                                   // where each request is recorded, or -1
};

// rilo_server_handler of the resource service; data is an orvod_state.
int orvod_links_handle(void *data, unsigned method_index, const ProtobufCMessage *request,
                       ProtobufCBuffer *reply);

// One line telling exactly what arrived: the method's index and name, then
// every field present in request in declaration order, strings quoted with
// their quotes, backslashes and unprintable bytes escaped:
//   5 SetLink ifname="eth1" link_type=3 area_link={area_name="core" vlan_id=7}
std::string orvod_record_line(unsigned method_index, std::string_view method_name,
                              const ProtobufCMessage *request);

#endif /* ORVOD_H */
