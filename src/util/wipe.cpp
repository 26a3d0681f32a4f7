/*
 * Clears memory with explicit_bzero().
 */
#include "util/wipe.h"

#include <string.h>

#include "util/login_path.h"

LOGIN_PATH void wipe(void* data, size_t size) {
    if (data != nullptr && size > 0) ::explicit_bzero(data, size);
}

LOGIN_PATH Wiper::~Wiper() {
    // Address and size are read only now, as the string may have changed since.
    if (m_text != nullptr)
        wipe(m_text->data(), m_text->size());
    else
        wipe(m_data, m_size);
}
