// SPDX-License-Identifier: GPL-2.0-or-later
/*
 * cli_output.cpp: how orvo-container speaks: messages on standard error
 * under the command's name, JSON on standard output through json-glib.
 */
#include "cli.h"

#include <cerrno>
#include <cstdarg>
#include <cstring>

#include <sys/ioctl.h>
#include <unistd.h>

// Formats what orvo-container tells the operator. Each message goes to standard error after the
// program name and through cli_format_escape. Detail lines sit four spaces in below it. A JSON
// document from a JsonBuilder is written to standard output with a trailing newline. Terminal
// queries decide fancy output, width and colour. The usage helper needs an object already open in
// the builder, since it sets member names.
void cli_output_error(const char *format, ...)
{
    va_list ap;
    va_start(ap, format);
    gchar *text = g_strdup_vprintf(format, ap);
    va_end(ap);
    fprintf(stderr, "%.*s: %s\n", static_cast<int>(cli_program.size()), cli_program.data(),
            cli_format_escape(text).c_str());
    g_free(text);
}

void cli_output_detail(std::string_view line)
{
    fprintf(stderr, "    %s\n", cli_format_escape(line).c_str());
}

bool cli_output_fancy()
{
    const char *term = getenv("TERM");
    return isatty(STDOUT_FILENO) && term && *term && strcmp(term, "dumb") != 0;
}

int cli_output_columns()
{
    winsize ws{};
    // Without a terminal, or when the size is unknown or zero, 80 columns is assumed.
    if (isatty(STDOUT_FILENO) && ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0)
        return ws.ws_col;
    return 80;
}

bool cli_output_colour()
{
    const char *no_colour = getenv("NO_COLOR");
    // Colour is off only when NO_COLOR holds a non-empty value; set but empty counts as unset.
    return !no_colour || !*no_colour;
}

void cli_output_json_string(JsonBuilder *builder, std::string_view text)
{
    json_builder_add_string_value(builder, cli_format_json_text(text).c_str());
}

bool cli_output_json(JsonBuilder *builder)
{
    JsonNode *root = json_builder_get_root(builder);
    if (!root)
        return false;
    const std::string text = cli_format_json(root, true) + "\n";
    // json_builder_get_root hands back a reference of its own, dropped once the text is made.
    json_node_unref(root);
    // Flushing here makes a failed write show now, with its errno, instead of only at exit.
    bool ok = fwrite(text.data(), 1, text.size(), stdout) == text.size() && fflush(stdout) == 0;
    if (!ok)
        cli_output_error("cannot write the JSON output: %s", g_strerror(errno));
    return ok;
}

void cli_output_json_usage(JsonBuilder *builder, double cpu_percent, uint64_t cpu_usage_ns,
                           int64_t memory_bytes, int64_t kmem_bytes)
{
    json_builder_set_member_name(builder, "cpu_percent");
    json_builder_add_double_value(builder, cli_format_percent(cpu_percent));
    json_builder_set_member_name(builder, "cpu_usage_ns");
    json_builder_add_int_value(builder, static_cast<gint64>(cpu_usage_ns));
    json_builder_set_member_name(builder, "memory_bytes");
    json_builder_add_int_value(builder, memory_bytes);
    json_builder_set_member_name(builder, "kmem_bytes");
    json_builder_add_int_value(builder, kmem_bytes);
}
