// The network configuration of the simulated machine (netcfg.ini).

#include "platform/winsim/Machine.h"
#include "platform/winsim/WinText.h"

#include <cstdio>

namespace winsim {

namespace {

// Simulates the COM objects for network configuration on top of one ini file, with a section for
// each component, one for the write lock and one for the COM balance. CoInitialize must come
// first, then CoCreateNetCfg gives the root object, and the objects made from it share one
// NetCfgState. Removing a component needs both Initialize and the write lock. DeInstall takes the
// component out of the file and leaves a result in the shared state, which Apply later returns.
// Methods that change the file hold FileLock while they load, edit and save it.
std::string ComponentSection(std::u16string_view id) {
    return "component " + ToAnsi(id);
}

// Reads a result the ini file prescribes. No text means success, and text that is not a number
// means E_FAIL. Base 0 accepts decimal as well as hexadecimal, so 0x80004005 and 2147500037 give
// the same HRESULT.
HRESULT ResultOf(const std::string* text) {
    if (text == nullptr || text->empty()) {
        return S_OK;
    }
    try {
        // Goes through the unsigned 32-bit type because failure codes have the top bit set and
        // become negative as an HRESULT.
        return static_cast<HRESULT>(static_cast<std::uint32_t>(std::stoul(*text, nullptr, 0)));
    } catch (...) {
        return E_FAIL;
    }
}

std::string ResultText(HRESULT hr) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%08X", static_cast<std::uint32_t>(hr));
    return buf;
}

// What the objects of one INetCfg share.
struct NetCfgState {
    explicit NetCfgState(Machine& m) : machine(m) {}
    Machine& machine;
    // Set and cleared by Initialize and Uninitialize. It does not affect the lock, which stays
    // held across an Uninitialize.
    bool initialized = false;
    // Whether this INetCfg took the lock. The file's Holder names a holder from any process, so
    // only this flag tells our own lock from another's.
    bool lockHeld = false;
    std::string client;
    // Left by the last successful DeInstall and handed out once by Apply.
    HRESULT applyResult = S_OK;
};

class NetCfgComponent final : public INetCfgComponent {
public:
    NetCfgComponent(std::u16string id, GUID cls) : m_id(std::move(id)), m_class(cls) {}
    HRESULT GetClassGuid(GUID* guid) override {
        if (guid == nullptr) {
            return E_POINTER;
        }
        *guid = m_class;
        return S_OK;
    }
    std::u16string Id() const override { return m_id; }

private:
    std::u16string m_id;
    GUID m_class;
};

class NetCfgClassSetup final : public INetCfgClassSetup {
public:
    explicit NetCfgClassSetup(std::shared_ptr<NetCfgState> state) : m_state(std::move(state)) {}
    // Checks the state first, then lets the component's section decide the outcome. A
    // configuration that cannot be loaded and a component that is not in it both give E_FAIL.
    HRESULT DeInstall(INetCfgComponent& component, const OBO_TOKEN* /*obo*/,
                      std::u16string* references) override {
        if (!m_state->initialized) {
            return NETCFG_E_NOT_INITIALIZED;
        }
        if (!m_state->lockHeld) {
            return NETCFG_E_NO_WRITE_LOCK;
        }
        if (references != nullptr) {
            references->clear();
        }
        Machine::FileLock lock(m_state->machine.Root());
        std::optional<IniText> loaded = m_state->machine.LoadNetCfg();
        const std::string section = ComponentSection(component.Id());
        const IniText::Section* s = loaded ? loaded->Find(section) : nullptr;
        if (s == nullptr) {
            return E_FAIL;
        }
        IniText& ini = *loaded;
        // Both results are read before the section is removed below, since s points into the same
        // ini data.
        const HRESULT hr = ResultOf(s->Get("DeInstall"));
        const HRESULT apply = ResultOf(s->Get("Apply"));
        m_state->machine.Event("DeInstall " + ToAnsi(component.Id()) + " " + ResultText(hr));
        // Any success code counts, not just S_OK. On a failure code the component stays in the
        // file and applyResult keeps its earlier value.
        if (SUCCEEDED(hr)) {
            m_state->applyResult = apply;
            ini.Remove(section);
            m_state->machine.SaveNetCfg(ini);
        }
        return hr;
    }

private:
    std::shared_ptr<NetCfgState> m_state;
};

class NetCfgClass final : public INetCfgClass {
public:
    explicit NetCfgClass(std::shared_ptr<NetCfgState> state) : m_state(std::move(state)) {}
    HRESULT QueryClassSetup(std::unique_ptr<INetCfgClassSetup>* setup) override {
        *setup = std::make_unique<NetCfgClassSetup>(m_state);
        return S_OK;
    }

private:
    std::shared_ptr<NetCfgState> m_state;
};

class NetCfgLock final : public INetCfgLock {
public:
    explicit NetCfgLock(std::shared_ptr<NetCfgState> state) : m_state(std::move(state)) {}
    // Tries once and returns at once, as the timeout is not used; a caller that wants to wait has
    // to call again. S_FALSE means someone else holds the lock, and holder then receives the name.
    HRESULT AcquireWriteLock(DWORD /*timeoutMs*/, std::u16string_view client,
                             std::u16string* holder) override {
        Machine::FileLock lock(m_state->machine.Root());
        std::optional<IniText> loaded = m_state->machine.LoadNetCfg();
        if (!loaded) {
            return E_FAIL;
        }
        IniText& ini = *loaded;
        IniText::Section& s = ini.Get("lock");
        const std::string* current = s.Get("Holder");
        // A holder in the file blocks the call unless this object took the lock itself. Taking it
        // a second time succeeds and just writes the client's name again.
        if (current != nullptr && !current->empty() && !m_state->lockHeld) {
            if (holder != nullptr) {
                *holder = ToUtf16(*current);
            }
            // A holder told to let go after some refused attempts does so.
            if (const std::string* left = s.Get("FreeAfterRetries"); left != nullptr && !left->empty()) {
                // With FreeAfterRetries at 2, the first refused call stores 1, the second removes
                // the holder but is still refused, and the third gets the lock.
                const long n = std::strtol(left->c_str(), nullptr, 10) - 1;
                if (n <= 0) {
                    s.Remove("Holder");
                    s.Remove("FreeAfterRetries");
                } else {
                    s.Set("FreeAfterRetries", std::to_string(n));
                }
                m_state->machine.SaveNetCfg(ini);
            }
            return S_FALSE;
        }
        m_state->lockHeld = true;
        m_state->client = ToAnsi(client);
        s.Set("Holder", m_state->client);
        m_state->machine.SaveNetCfg(ini);
        return S_OK;
    }
    // S_FALSE means there was nothing to release. If the configuration cannot be loaded, lockHeld
    // stays true, so the release can be tried again.
    HRESULT ReleaseWriteLock() override {
        if (!m_state->lockHeld) {
            return S_FALSE;
        }
        Machine::FileLock lock(m_state->machine.Root());
        std::optional<IniText> ini = m_state->machine.LoadNetCfg();
        if (!ini) {
            return E_FAIL;
        }
        if (IniText::Section* s = ini->Find("lock")) {
            s->Remove("Holder");
            // The section goes only when no other key is left in it; other settings there survive
            // the release.
            if (s->Keys().empty()) {
                ini->Remove("lock");
            }
        }
        m_state->machine.SaveNetCfg(*ini);
        m_state->lockHeld = false;
        return S_OK;
    }

private:
    std::shared_ptr<NetCfgState> m_state;
};

class NetCfg final : public INetCfg {
public:
    // Each NetCfg has its own state. The objects handed out hold it through a shared_ptr, so they
    // stay usable after the NetCfg is gone, as long as the Machine lives.
    explicit NetCfg(Machine& machine) : m_state(std::make_shared<NetCfgState>(machine)) {}
    HRESULT QueryLock(std::unique_ptr<INetCfgLock>* lock) override {
        *lock = std::make_unique<NetCfgLock>(m_state);
        return S_OK;
    }
    HRESULT Initialize() override {
        if (m_state->initialized) {
            return NETCFG_E_ALREADY_INITIALIZED;
        }
        m_state->initialized = true;
        return S_OK;
    }
    HRESULT Uninitialize() override {
        if (!m_state->initialized) {
            return NETCFG_E_NOT_INITIALIZED;
        }
        m_state->initialized = false;
        return S_OK;
    }
    // Needs the lock but not Initialize. The stored result is reset as it is returned, so a second
    // Apply without another DeInstall gives S_OK.
    HRESULT Apply() override {
        if (!m_state->lockHeld) {
            return NETCFG_E_NO_WRITE_LOCK;
        }
        const HRESULT hr = m_state->applyResult;
        m_state->applyResult = S_OK;
        return hr;
    }
    HRESULT FindComponent(std::u16string_view id, std::unique_ptr<INetCfgComponent>* component) override {
        // Cleared first, so the caller holds no old component after a failure or an S_FALSE.
        component->reset();
        if (!m_state->initialized) {
            return NETCFG_E_NOT_INITIALIZED;
        }
        const std::optional<IniText> ini = m_state->machine.LoadNetCfg();
        if (!ini) {
            return E_FAIL;
        }
        const IniText::Section* s = ini->Find(ComponentSection(id));
        if (s == nullptr) {
            // S_FALSE passes a SUCCEEDED test, so callers must compare with S_OK or look at the
            // pointer before they use the component.
            return S_FALSE;
        }
        GUID cls;
        if (const std::string* c = s->Get("Class")) {
            ParseGuid(*c, &cls);
        }
        *component = std::make_unique<NetCfgComponent>(std::u16string(id), cls);
        return S_OK;
    }
    // The class asked for plays no part: every GUID gives the same kind of object, and the
    // component passed to DeInstall decides what is removed.
    HRESULT QueryNetCfgClass(const GUID& /*classGuid*/, std::unique_ptr<INetCfgClass>* netClass) override {
        if (!m_state->initialized) {
            return NETCFG_E_NOT_INITIALIZED;
        }
        *netClass = std::make_unique<NetCfgClass>(m_state);
        return S_OK;
    }

private:
    std::shared_ptr<NetCfgState> m_state;
};

// Keeps a running count in the file, where it outlives the process: one more for each
// CoInitialize, one less for each CoUninitialize, so matched calls bring it back to its start. A
// missing entry counts as 0, and a configuration that cannot be loaded is left alone.
void AddBalance(Machine& machine, int delta) {
    Machine::FileLock lock(machine.Root());
    std::optional<IniText> ini = machine.LoadNetCfg();
    if (!ini) {
        return;
    }
    const std::optional<std::string> current = ini->Value("com", "Balance");
    const long balance = (current ? std::strtol(current->c_str(), nullptr, 10) : 0) + delta;
    ini->Set("com", "Balance", std::to_string(balance));
    machine.SaveNetCfg(*ini);
}

} // namespace

HRESULT Machine::CoInitialize() {
    AddBalance(*this, 1);
    ++m_comInits;
    return S_OK;
}

void Machine::CoUninitialize() {
    // The count in memory stops at 0, while the stored balance still goes down. One CoUninitialize
    // too many thus shows as -1 in the file.
    if (m_comInits > 0) {
        --m_comInits;
    }
    AddBalance(*this, -1);
}

HRESULT Machine::CoCreateNetCfg(std::unique_ptr<INetCfg>* netCfg) {
    // Looks at this Machine's own count, not at the stored balance, which other processes change
    // too.
    if (m_comInits == 0) {
        return CO_E_NOTINITIALIZED;
    }
    *netCfg = std::make_unique<NetCfg>(*this);
    return S_OK;
}

} // namespace winsim
