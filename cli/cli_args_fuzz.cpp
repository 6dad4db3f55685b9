// SPDX-License-Identifier: GPL-2.0-or-later
/*
 * cli_args_fuzz.cpp: the command line as an operator (or a script) may
 * type it. The input is split at NUL bytes into arguments and parsed; every
 * argument also goes through the value parsers and the escape for the
 * terminal, whose output must never hold a control character.
 */
#include "cli.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::vector<std::string> words;
    words.emplace_back("orvo-container");
    std::string word;
    for (size_t i = 0; i < size && words.size() < 64; i++) {
        if (data[i] == '\0') {
            words.push_back(word);
            word.clear();
        } else {
            word += static_cast<char>(data[i]);
        }
    }
    words.push_back(word);
    std::vector<const char *> argv;
    for (const std::string &w : words)
        argv.push_back(w.c_str());

    cli_request req;
    std::string error;
    if (cli_args_parse(static_cast<int>(argv.size()), argv.data(), &req, &error) ==
        cli_status::ok) {
        (void)cli_args_help(req.verb);
    }
    /* The arguments as the lxc.idmap entries of a container's configuration. */
    (void)cli_format_idmap_root(words);
    for (const std::string &w : words) {
        int64_t group;
        bool on;
        int32_t n;
        cli_sort sort;
        cli_setting setting;
        (void)cli_format_bridge_parse(w, &group);
        (void)cli_format_switch_parse(w, &on);
        (void)cli_format_interval_parse(w, &n);
        (void)cli_format_timeout_parse(w, &n);
        (void)cli_format_sort_parse(w, &sort);
        (void)cli_format_setting_parse(w, &setting);
        for (unsigned char c : cli_format_escape(w))
            if (c < 0x20 || c == 0x7f)
                __builtin_trap();
        const std::string json = cli_format_json_text(w);
        if (!g_utf8_validate(json.data(), static_cast<gssize>(json.size()), nullptr))
            __builtin_trap();
    }
    return 0;
}
