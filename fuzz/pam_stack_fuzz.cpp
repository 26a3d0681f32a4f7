// PAM stack files: the modules and includes read from any text, against a plain
// model that assembles the lines and splits the words its own way.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "auth/pam_modules.h"
#include "fuzz_util.h"

namespace {

std::string lower(std::string text) {
    for (char& c : text)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return text;
}

// Logical lines: leading blanks and blank or comment lines dropped, a "#" ends a
// line, a final backslash (blanks after it) continues it with a blank.
std::vector<std::string> logicalLines(const std::string& text) {
    std::vector<std::string> lines;
    std::string current;
    bool pending = false;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t newline = text.find('\n', pos);
        if (newline == std::string::npos) newline = text.size();
        std::string physical = text.substr(pos, newline - pos);
        pos = newline + 1;
        size_t start = 0;
        while (start < physical.size() && (physical[start] == ' ' || physical[start] == '\t')) ++start;
        physical.erase(0, start);
        if (physical.empty() || physical[0] == '#') continue;
        if (physical.find('#') != std::string::npos) {
            current += physical.substr(0, physical.find('#'));
        } else {
            // Blanks after a final backslash still continue the line; a line that ends
            // otherwise keeps its trailing blanks, as the library keeps them.
            std::string trimmed = physical;
            while (trimmed.back() == ' ' || trimmed.back() == '\t') trimmed.pop_back();
            if (trimmed.back() == '\\') {
                trimmed.back() = ' ';
                current += trimmed;
                pending = true;
                continue;
            }
            current += physical;
        }
        lines.push_back(current);
        current.clear();
        pending = false;
    }
    if (pending) lines.push_back(current);
    return lines;
}

std::vector<std::string> words(const std::string& line) {
    std::vector<std::string> out;
    std::string word;
    bool inBracket = false, inWord = false;
    for (char c : line) {
        const bool blank = c == ' ' || c == '\t' || c == '\n';
        if (!inBracket && blank) {
            if (inWord) out.push_back(word);
            word.clear();
            inWord = false;
            continue;
        }
        word.push_back(c);
        inWord = true;
        if (c == '[') inBracket = true;
        else if (c == ']') inBracket = false;
    }
    if (inWord) out.push_back(word);
    return out;
}

PamStackLines model(const std::string& text) {
    PamStackLines out;
    for (const std::string& line : logicalLines(text)) {
        const std::vector<std::string> w = words(line);
        if (w.empty()) continue;
        if (w[0] == "@include") {
            if (w.size() > 1) out.included.push_back(w[1]);
            continue;
        }
        if (w.size() < 3) continue;
        std::string type = lower(w[0]);
        if (type[0] == '-') type.erase(0, 1);
        if (type != "auth" && type != "account" && type != "session" && type != "password") continue;
        const std::string control = lower(w[1]);
        if (control == "include" || control == "substack")
            out.included.push_back(w[2]);
        else
            out.modules.push_back(w[2]);
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    const PamStackLines read = readPamStack(text);
    const PamStackLines expected = model(text);
    if (read.modules != expected.modules) fuzzutil::fail("modules and model disagree");
    if (read.included != expected.included) fuzzutil::fail("includes and model disagree");
    for (const auto* list : {&read.modules, &read.included})
        for (const std::string& name : *list)
            if (name.empty() || name.find('\n') != std::string::npos) fuzzutil::fail("a name that is no word");
    return 0;
}
