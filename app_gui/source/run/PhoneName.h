#pragma once

#include "platform/text/Case.h"

#include <string>
#include <utility>

// The interface name a phone is known by while a run follows it. The system gives it in either case and
// it is made from the port (ids and location), so two names are the same phone's, or a phone's at the
// same port, when they are equal without regard to case: every list of phones compares them so.
class PhoneName {
public:
    PhoneName() = default;
    explicit PhoneName(std::string text) : m_text(std::move(text)) {}

    const std::string& Text() const { return m_text; }
    bool operator==(const PhoneName& other) const {
        return platform::text::EqualsNoCase(m_text, other.m_text);
    }

private:
    std::string m_text;
};
