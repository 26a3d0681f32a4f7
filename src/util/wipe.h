// Clearing memory that held a secret (a typed password, a private key) when it
// is no longer needed, so that no copy of it lingers in freed memory.
#pragma once

#include <cstddef>
#include <string>

// Clears `size` bytes at `data` in a way the compiler may not leave out.
void wipe(void* data, size_t size);

// Wipes a buffer, or a string as it is then, when the scope ends, on every way out.
class Wiper {
public:
    Wiper(void* data, size_t size) : m_data(data), m_size(size) {}
    explicit Wiper(std::string& text) : m_text(&text) {}
    Wiper(const Wiper&) = delete;
    Wiper& operator=(const Wiper&) = delete;
    ~Wiper();

private:
    void* m_data = nullptr;
    size_t m_size = 0;
    std::string* m_text = nullptr;
};
