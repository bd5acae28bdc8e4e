#pragma once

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
template <class T>
class CHandleTable {
public:
    using Pointer = std::shared_ptr<T>;

    Pointer Find(void** handle) const {
        if (handle == nullptr) {
            return nullptr;
        }
        std::shared_lock lock(m_mutex);
        const auto it = m_open.find(reinterpret_cast<uintptr_t>(*handle));
        return it == m_open.end() ? nullptr : it->second;
    }

    // Keeps `object` under a new number and writes the number into the cell.
    template <class Also>
    void Insert(void** handle, const Pointer& object, Also&& also) {
        std::lock_guard lock(m_mutex);
        const uintptr_t id = ++m_lastId;
        m_open[id] = object;
        also();
        *handle = reinterpret_cast<void*>(id);
    }

    // Forgets `object` and empties the cell when the cell still names it; the object is freed when its
    // last user lets go.
    template <class Also>
    void Erase(void** handle, const Pointer& object, Also&& also) {
        std::lock_guard lock(m_mutex);
        const auto it = m_open.find(reinterpret_cast<uintptr_t>(*handle));
        if (it != m_open.end() && it->second == object) {
            m_open.erase(it);
            *handle = nullptr;
        }
        also();
    }

    void ClearCell(void** handle) {
        std::lock_guard lock(m_mutex);
        *handle = nullptr;
    }

    // `f` under the lock, with the open objects (by number).
    template <class F>
    auto Locked(F&& f) {
        std::lock_guard lock(m_mutex);
        return f(static_cast<const std::map<uintptr_t, Pointer>&>(m_open));
    }

private:
    mutable std::shared_mutex m_mutex;
    std::map<uintptr_t, Pointer> m_open;
    uintptr_t m_lastId = 0;
};
