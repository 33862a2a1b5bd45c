#pragma once

#include <QByteArray>
#include <QString>

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

// The first regular file of a rar archive (or the member named after
// ".rar@") as a pulled stream: a worker thread extracts it into a ring of
// 5 MiB and waits while more than 1 MiB is waiting to be read. The CRC-32
// of a stored member, which libarchive does not check, is checked here: a
// mismatch is a read error at the member's end.
class RarStream {
public:
    static constexpr size_t ringSize = 5 * 1024 * 1024;
    static constexpr size_t flowLimit = 1024 * 1024;

    // A new stream, or null with the reason in error.
    static std::unique_ptr<RarStream> open(const QByteArray &name, QString *error);
    ~RarStream();

    // Bytes copied; 0 at the end; -1 when the extraction failed (error()).
    int64_t read(char *buffer, int64_t count);
    // Stops the worker and waits for it.
    void close();
    QString error() const;

    // The most that was ever waiting to be read (for tests of the flow limit).
    size_t highWater() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_highWater;
    }

private:
    RarStream() = default;
    void work();

    void *m_archive = nullptr;
    int64_t m_expected = -1; // the entry's size, when known
    bool m_checkCrc = false;  // a stored entry, whose CRC libarchive ignores
    uint32_t m_crc = 0;
    std::vector<char> m_ring;
    size_t m_readOffset = 0;
    size_t m_available = 0;
    size_t m_highWater = 0;
    bool m_finished = false;
    bool m_abort = false;
    QString m_error;
    mutable std::mutex m_mutex;
    std::condition_variable_any m_dataReady; // header-only: the thread checker sees its locking
    std::condition_variable_any m_roomReady;
    std::thread m_worker;
};
