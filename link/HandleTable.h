#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>

// The open objects of a link library. A handle is the address of the caller's cell; the cell holds the
// number of an object, never used twice, looked up here: a cell holding anything else, or a copy of a
// cell closed since, names nothing. The lock guards the table only, never an object's work, so one
// slot's long command holds up no other slot; lookups share it. What a library keeps beside the table
// (the last opened object, the object of each slot) is changed in the `also` calls, under the same lock.
// Each thread remembers its last lookup until an object is erased: a slot's worker sends thousands of
// commands a second, and eight workers taking the shared lock for each would pass its cache line round.
// The memory holds the object weakly, so a closed object is never kept alive by it.
template <class T>
class CHandleTable {
public:
    using Pointer = std::shared_ptr<T>;

    Pointer Find(void** handle) const {
        if (handle == nullptr) {
            return nullptr;
        }
        const uintptr_t id = Cell(handle);
        // Numbers are never used twice, so while nothing was erased a number names what it named.
        Remembered& last = LastLookup();
        if (last.table == m_serial && last.id == id &&
            last.erasures == m_erasures.load(std::memory_order_acquire)) {
            if (Pointer object = last.object.lock()) {
                return object;
            }
        }
        std::shared_lock lock(m_mutex);
        const auto it = m_open.find(id);
        Pointer object = it == m_open.end() ? nullptr : it->second;
        last = {m_serial, id, m_erasures.load(std::memory_order_relaxed), object};
        return object;
    }

    // Keeps `object` under a new number and writes the number into the cell.
    template <class Also>
    void Insert(void** handle, const Pointer& object, Also&& also) {
        std::lock_guard lock(m_mutex);
        const uintptr_t id = ++m_lastId;
        m_open[id] = object;
        also();
        SetCell(handle, id);
    }

    // Forgets `object` and empties the cell when the cell still names it; the object is freed when its
    // last user lets go.
    template <class Also>
    void Erase(void** handle, const Pointer& object, Also&& also) {
        std::lock_guard lock(m_mutex);
        const auto it = m_open.find(Cell(handle));
        if (it != m_open.end() && it->second == object) {
            m_open.erase(it);
            m_erasures.fetch_add(1, std::memory_order_release);
            SetCell(handle, 0);
        }
        also();
    }

    void ClearCell(void** handle) {
        std::lock_guard lock(m_mutex);
        SetCell(handle, 0);
    }

    // `f` under the lock, with the open objects (by number).
    template <class F>
    auto Locked(F&& f) {
        std::lock_guard lock(m_mutex);
        return f(static_cast<const std::map<uintptr_t, Pointer>&>(m_open));
    }

private:
    struct Remembered {
        uint64_t table = 0; // the table's serial: a table made where a gone one was is another table
        uintptr_t id = 0;
        uint64_t erasures = 0;
        std::weak_ptr<T> object;
    };
    static Remembered& LastLookup() {
        static thread_local Remembered last;
        return last;
    }
    // The cell is read without the lock on the lookup's fast way, so the table reads and writes it whole.
    static uintptr_t Cell(void** handle) {
        return reinterpret_cast<uintptr_t>(std::atomic_ref<void*>(*handle).load(std::memory_order_acquire));
    }
    static void SetCell(void** handle, uintptr_t id) {
        std::atomic_ref<void*>(*handle).store(reinterpret_cast<void*>(id), std::memory_order_release);
    }

    static uint64_t NextSerial() {
        static std::atomic<uint64_t> serial{0};
        return ++serial;
    }

    const uint64_t m_serial = NextSerial();
    mutable std::shared_mutex m_mutex;
    std::map<uintptr_t, Pointer> m_open;
    uintptr_t m_lastId = 0;
    std::atomic<uint64_t> m_erasures{0};
};
