// A command layer over the in-memory link: answers come from a script or a responder
// and pass through the real line assembler.
#pragma once
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "commands/QxKel2Functions.h"
#include "common/ErrorCodes.h"
#include "support/FakeInterface.h"

// Counts which send path a command took.
class PathCountingFake : public FakeInterface {
public:
    int SendCharCode(char c) override {
        ++charSends;
        return FakeInterface::SendCharCode(c);
    }
    bool SendString(const char* s) override {
        ++stringSends;
        return FakeInterface::SendString(s);
    }
    int charSends = 0;
    int stringSends = 0;
};

class Kel2Test : public ::testing::Test {
protected:
    Kel2Test() : fake(std::make_shared<PathCountingFake>()), kel(fake) { fake->TrimEndOfMsg(true); }

    void Answer(std::vector<std::pair<std::string, std::string>> table) { fake->Script(std::move(table)); }
    // Every command gets the same answer.
    void AnswerAll(const std::string& answer) {
        fake->SetResponder([answer](const std::string&) { return std::optional<std::string>(answer); });
    }
    std::vector<std::string> Sent() const { return fake->Sent(); }

    std::shared_ptr<PathCountingFake> fake;   // shared with kel
    CQxKel2Functions kel;
};
