// SPDX-License-Identifier: GPL-2.0-or-later
/*
 * orvod_record.cpp: the record of requests that orvod keeps for tests, one
 * line per request written from the message's descriptor, so that it shows
 * what arrived (presence flags included) rather than what orvod made of it.
 */
#include "orvod.h"

#include <cinttypes>
#include <cstdio>

namespace {

// Declared ahead because a message-typed field prints its value through orvod_record_value, which
// calls back into this function for the nested message.
void orvod_record_message(std::string &out, const ProtobufCMessage *message);

// Appends data as one quoted string that stays printable on one line: a quote or backslash gets a
// backslash in front, and any byte below 0x20 or from 0x7f up becomes \x and two hex digits. For
// example, the bytes a, newline and quote give "a\x0a\"" with the outer quotes added.
void orvod_record_bytes(std::string &out, const std::uint8_t *data, std::size_t size)
{
    out += '"';
    for (std::size_t i = 0; i < size; i++) {
        const unsigned char c = data[i];
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20 || c >= 0x7f) {
            char hex[8];
            // %02x keeps each byte at two digits, so 0x7f becomes \x7f. The four characters and
            // the terminator fit in hex.
            std::snprintf(hex, sizeof hex, "\\x%02x", c);
            out += hex;
        } else {
            out += static_cast<char>(c);
        }
    }
    out += '"';
}

// Appends the value of one field element at member.
void orvod_record_value(std::string &out, const ProtobufCFieldDescriptor &field, const void *member)
{
    char number[32];
    // Each case reads member as the C type that protobuf-c stores for field.type. An enum is read
    // as int32, so a number outside the enum prints as it arrived.
    switch (field.type) {
    case PROTOBUF_C_TYPE_INT32:
    case PROTOBUF_C_TYPE_SINT32:
    case PROTOBUF_C_TYPE_SFIXED32:
    case PROTOBUF_C_TYPE_ENUM:
        std::snprintf(number, sizeof number, "%" PRId32,
                      *static_cast<const std::int32_t *>(member));
        out += number;
        break;
    case PROTOBUF_C_TYPE_UINT32:
    case PROTOBUF_C_TYPE_FIXED32:
        std::snprintf(number, sizeof number, "%" PRIu32,
                      *static_cast<const std::uint32_t *>(member));
        out += number;
        break;
    case PROTOBUF_C_TYPE_INT64:
    case PROTOBUF_C_TYPE_SINT64:
    case PROTOBUF_C_TYPE_SFIXED64:
        std::snprintf(number, sizeof number, "%" PRId64,
                      *static_cast<const std::int64_t *>(member));
        out += number;
        break;
    case PROTOBUF_C_TYPE_UINT64:
    case PROTOBUF_C_TYPE_FIXED64:
        std::snprintf(number, sizeof number, "%" PRIu64,
                      *static_cast<const std::uint64_t *>(member));
        out += number;
        break;
    case PROTOBUF_C_TYPE_FLOAT:
        // %g prints at most six significant digits, so 1.2345678 is recorded as 1.23457.
        std::snprintf(number, sizeof number, "%g", double{*static_cast<const float *>(member)});
        out += number;
        break;
    case PROTOBUF_C_TYPE_DOUBLE:
        std::snprintf(number, sizeof number, "%g", *static_cast<const double *>(member));
        out += number;
        break;
    case PROTOBUF_C_TYPE_BOOL:
        out += *static_cast<const protobuf_c_boolean *>(member) ? "true" : "false";
        break;
    case PROTOBUF_C_TYPE_STRING: {
        // A null string pointer is recorded as two quotes with nothing between them.
        const char *text = *static_cast<char *const *>(member);
        orvod_record_bytes(out, reinterpret_cast<const std::uint8_t *>(text),
                           text ? std::char_traits<char>::length(text) : 0);
        break;
    }
    case PROTOBUF_C_TYPE_BYTES: {
        const auto *bytes = static_cast<const ProtobufCBinaryData *>(member);
        orvod_record_bytes(out, bytes->data, bytes->len);
        break;
    }
    // A nested message is recorded in braces by recursion; a null one gives {}.
    case PROTOBUF_C_TYPE_MESSAGE:
        orvod_record_message(out, *static_cast<ProtobufCMessage *const *>(member));
        break;
    }
}

// Size of one element of a repeated field of type.
std::size_t orvod_record_element_size(ProtobufCType type)
{
    switch (type) {
    case PROTOBUF_C_TYPE_INT64:
    case PROTOBUF_C_TYPE_SINT64:
    case PROTOBUF_C_TYPE_SFIXED64:
    case PROTOBUF_C_TYPE_UINT64:
    case PROTOBUF_C_TYPE_FIXED64:
    case PROTOBUF_C_TYPE_DOUBLE:
        return 8;
    case PROTOBUF_C_TYPE_BOOL:
        return sizeof(protobuf_c_boolean);
    case PROTOBUF_C_TYPE_STRING:
    case PROTOBUF_C_TYPE_MESSAGE:
        return sizeof(void *);
    case PROTOBUF_C_TYPE_BYTES:
        return sizeof(ProtobufCBinaryData);
    default:
        return 4;
    }
}

// Appends the fields present in message, separated by blanks.
void orvod_record_fields(std::string &out, const ProtobufCMessage *message)
{
    const auto *base = reinterpret_cast<const std::uint8_t *>(message);
    bool first = true;
    for (unsigned i = 0; i < message->descriptor->n_fields; i++) {
        const ProtobufCFieldDescriptor &field = message->descriptor->fields[i];
        const void *member = base + field.offset;
        // Strings and messages have no presence flag. An optional one is absent when its pointer
        // is null; any other optional field is absent when the protobuf_c_boolean at
        // quantifier_offset is false.
        const bool pointer =
            field.type == PROTOBUF_C_TYPE_STRING || field.type == PROTOBUF_C_TYPE_MESSAGE;
        std::size_t count = 1;
        // A repeated field keeps its element count at quantifier_offset and a pointer to its array
        // at offset, so a count of 0 records nothing. Fields with any other label keep count 1 and
        // are always recorded.
        if (field.label == PROTOBUF_C_LABEL_REPEATED) {
            count = *reinterpret_cast<const std::size_t *>(base + field.quantifier_offset);
            member = *static_cast<const std::uint8_t *const *>(member);
        } else if (field.label == PROTOBUF_C_LABEL_OPTIONAL) {
            if (pointer ? *static_cast<const void *const *>(member) == nullptr
                        : !*reinterpret_cast<const protobuf_c_boolean *>(base +
                                                                         field.quantifier_offset))
                count = 0;
        }
        // Each element is recorded as name=value, so a repeated field with two entries gives
        // link={...} link={...}.
        for (std::size_t k = 0; k < count; k++) {
            if (!first)
                out += ' ';
            first = false;
            out += field.name;
            out += '=';
            orvod_record_value(out, field,
                               static_cast<const std::uint8_t *>(member) +
                                   k * orvod_record_element_size(field.type));
        }
    }
}

void orvod_record_message(std::string &out, const ProtobufCMessage *message)
{
    out += '{';
    if (message != nullptr)
        orvod_record_fields(out, message);
    out += '}';
}

} // namespace

// The fields are built apart so that a request with no present fields gives just the index and the
// method name, with no trailing blank.
std::string orvod_record_line(unsigned method_index, std::string_view method_name,
                              const ProtobufCMessage *request)
{
    std::string line = std::to_string(method_index);
    line += ' ';
    line += method_name;
    std::string fields;
    orvod_record_fields(fields, request);
    if (!fields.empty()) {
        line += ' ';
        line += fields;
    }
    line += '\n';
    return line;
}
