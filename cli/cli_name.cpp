// SPDX-License-Identifier: GPL-2.0-or-later
/*
 * cli_name.cpp: what the command says about a container name beyond the
 * validator's answer.
 *
 * The validator's messages are the system's own and stay as they are, but
 * alone they mislead: "Invalid container name" does not say what a valid
 * one is, and "Maximum length is 16 characters" counts bytes, so a name of
 * nine accented letters is "too long". The rule in words follows them.
 *
 * The validator takes any letter its regular expressions call a word
 * character, non-ASCII ones included. Such a name makes a record and an
 * LXC container, but it is no host name (the sample template names the
 * container's host after it), the management script and the shell tools
 * around LXC handle it as bytes, and two names that look alike on a screen
 * may differ (a Cyrillic "е" in "wеb"). So create refuses it; every other
 * verb takes what the validator takes, so that a record made by other
 * means stays reachable.
 */
#include "cli.h"

bool cli_name_ascii(std::string_view name)
{
    for (const char c : name)
        if (static_cast<unsigned char>(c) >= 0x80)
            return false;
    return true;
}

std::vector<std::string> cli_name_notes(std::string_view name)
{
    std::vector<std::string> notes{std::string(cli_name_rule)};
    if (!cli_name_ascii(name))
        notes.push_back("This name is not plain ASCII (" + std::to_string(name.size()) +
                        " bytes): " + std::string(cli_name_not_ascii));
    return notes;
}
