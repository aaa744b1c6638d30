// The list of USB devices of one kind: one line "<description> SN <serial number>\n" per device.
#pragma once
#include <cstring>
#include <string>

#include "common/ErrorCodes.h"

struct UsbList {
    std::string text;
    int count = 0;

    void Add(const std::string& description, const std::string& serialNumber) {
        ++count;
        text += description + " SN " + serialNumber + "\n";
    }
    // Into buffer (size counts the NUL): the count, or -5 when it does not fit. Without a
    // buffer the count alone.
    int CopyTo(char* buffer, int size) const {
        if (buffer == nullptr || size <= 0) return count;
        if (text.size() >= static_cast<size_t>(size)) return qx::COM_BUFFER_OVERFLOW;
        std::memcpy(buffer, text.c_str(), text.size() + 1);
        return count;
    }
};
