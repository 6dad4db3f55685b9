// SPDX-License-Identifier: GPL-2.0-or-later
/*
 * Fuzz target: the area-link tool's command line. The input is split at
 * zero bytes into the arguments after the program name; a parse that
 * succeeds must hand back texts of the command line and a VLAN id in range.
 */
#include "host_config.h"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    std::vector<std::string> words{"orvo_container_host_config"};
    std::string word;
    for (std::size_t i = 0; i < size; i++) {
        if (data[i] == 0) {
            words.push_back(word);
            word.clear();
        } else {
            word += static_cast<char>(data[i]);
        }
    }
    if (!word.empty() || size == 0)
        words.push_back(word);
    std::vector<char *> argv;
    for (std::string &w : words)
        argv.push_back(w.data());

    host_config_request request;
    if (host_config_command_parse(argv, &request) != 0)
        return 0;
    const auto from_argv = [&](const char *text) {
        for (char *a : argv) {
            if (a == text)
                return true;
        }
        return false;
    };
    if (!from_argv(request.ifname) || (request.container && !from_argv(request.container)) ||
        (request.area && !from_argv(request.area)))
        std::abort();
    if (request.area != nullptr && (request.vlan_id < 2 || request.vlan_id > 4094))
        std::abort();
    if ((request.container == nullptr) != (request.verb == HOST_CONFIG_CLEANUP))
        std::abort();
    return 0;
}
