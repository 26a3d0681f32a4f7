// The log monitor: its clients, their descriptors and the audit sink.
#pragma once

class lmClient {
public:
    virtual ~lmClient() = default;
};

class lmSocketMap {
public:
    ~lmSocketMap() = default;
};

class lmLogSink {
public:
    ~lmLogSink() = default;
};
