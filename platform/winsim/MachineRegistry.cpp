// The registry of the simulated machine: registry/HKLM.reg and registry/HKU.reg.

#include "platform/file/AtomicFile.h"
#include "platform/text/Lines.h"
#include "platform/winsim/Machine.h"
#include "platform/winsim/Sddl.h"
#include "platform/winsim/WinText.h"

#include <algorithm>
#include <cstdint>
#include <ctime>
#include <functional>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace winsim {

namespace {

// Bits of REGSAM that choose a registry view, not a right.
constexpr REGSAM kViewBits = 0x0300;

// What a key without a DACL of its own grants: HKEY_LOCAL_MACHINE is the administrators' to change and
// everyone's to read, as on Windows; the users' hives are open.
std::string DefaultDacl(HKEY root) {
    // RegSetKeySecurity compares a new DACL with this exact text to decide whether the key needs
    // one of its own, so a change of spelling here changes what is stored.
    return root == HKEY_USERS ? "D:NO_ACCESS_CONTROL" : "D:(A;;KA;;;BA)(A;;KR;;;WD)";
}

const char* RootName(HKEY root) {
    return root == HKEY_USERS ? "HKEY_USERS" : "HKEY_LOCAL_MACHINE";
}

// These two handles are not kept in m_keys: they need no opening, and closing them does nothing.
bool IsPredefined(HKEY key) {
    return key == HKEY_LOCAL_MACHINE || key == HKEY_USERS;
}

// Follows the registry's rule for sizes. With data null it only reports the size. With 6 bytes and
// a *cbData of 4 it sets *cbData to 6, returns ERROR_MORE_DATA and leaves data alone. A buffer
// without a size is an error.
LONG CopyData(const std::vector<std::uint8_t>& value, std::vector<std::uint8_t>* data, DWORD* cbData) {
    if (data != nullptr) {
        if (cbData == nullptr) {
            return static_cast<LONG>(ERROR_INVALID_PARAMETER);
        }
        if (value.size() > *cbData) {
            *cbData = static_cast<DWORD>(value.size());
            return static_cast<LONG>(ERROR_MORE_DATA);
        }
        *data = value;
    }
    if (cbData != nullptr) {
        *cbData = static_cast<DWORD>(value.size());
    }
    return static_cast<LONG>(ERROR_SUCCESS);
}

constexpr LONG Code(DWORD error) {
    return static_cast<LONG>(error);
}

} // namespace

// The tree of a hive with the file it came from, so that a call on an unchanged file costs one look at
// it, and one on a file written again with the same text (ours, read back) no parse.
// What it was read from is trusted by platform::file::SeenIdentity's rule.
struct HiveCache {
    // Which file the text came from and when it was looked at; LoadHiveTree checks it before it
    // reads anything.
    platform::file::SeenIdentity seen;
    std::string text; // as read or written
    // Shared with the callers, so a tree in use outlives its cache entry. HiveChange edits this
    // same object, not a copy, and must therefore drop the entry when a change is not saved.
    std::shared_ptr<RegKey> tree;
};

std::filesystem::path Machine::HiveFile(HKEY root) const {
    return m_root / "registry" / (root == HKEY_USERS ? "HKU.reg" : "HKLM.reg");
}

// Returns the cached tree when it can, an empty one when the file is missing, and null with a
// reason when the file cannot be read or parsed. The callers turn null into ERROR_BADDB.
std::shared_ptr<RegKey> Machine::LoadHiveTree(HKEY root, std::string* error) const {
    const std::filesystem::path file = HiveFile(root);
    std::shared_ptr<HiveCache>& cache = m_hives[root];
    platform::file::SeenIdentity seen;
    platform::file::ReadResult result;
    const platform::file::Fd fd = platform::file::OpenToCache(file, kHiveFileLimit, seen, result);
    std::string text;
    if (fd.Valid()) {
        // The cheapest case: the file is the one already seen, so it is not even read.
        if (cache && cache->seen.Holds(seen.identity)) {
            return cache->tree;
        }
        result = platform::file::ReadOpened(fd.Get(), kHiveFileLimit, text);
        // The file looks different but says the same. Only the identity is renewed, so that the
        // next call can take the shorter way above.
        if (result.Ok() && cache && cache->text == text) {
            cache->seen = seen;
            return cache->tree;
        }
        if (result.Ok()) {
            // The entry is made before the parse and has no tree yet; text is moved into it, so
            // the parser reads cache->text. A failed parse must reach the reset below, or later
            // calls would get the null tree as a cached one.
            cache = std::make_shared<HiveCache>(HiveCache{seen, std::move(text), nullptr});
        }
    }
    std::string why;
    if (result.status == platform::file::ReadStatus::Missing) {
        // A machine without this hive yet: an empty one, written by the first change.
        cache.reset();
        auto tree = std::make_shared<RegKey>();
        tree->name = RootName(root);
        NoteRefusal(file, {});
        return tree;
    }
    if (!result.Ok()) {
        why = platform::file::Describe(file, result, kHiveFileLimit);
    } else {
        RegRoots roots;
        std::string parseError;
        if (ApplyRegText(cache->text, roots, &parseError)) {
            cache->tree = std::make_shared<RegKey>(std::move(roots.Root(RootName(root))));
            cache->tree->name = RootName(root);
            NoteRefusal(file, {});
            return cache->tree;
        }
        // Nothing of it is used: what a change would write back lacks every key after that line.
        why = file.string() + ": " + parseError + "; the hive is not read";
    }
    // Also drops a good tree from an earlier read: once the file is refused, calls fail until it
    // can be read again.
    cache.reset();
    NoteRefusal(file, why);
    if (error != nullptr) {
        *error = why;
    }
    return nullptr;
}

std::shared_ptr<const RegKey> Machine::Hive(HKEY root, std::string* error) const {
    return LoadHiveTree(root, error);
}

// Loads the tree that is about to be changed. The caller must already hold FileLock, or another
// process could write the file between this load and Save, and must check Tree() for null.
Machine::HiveChange::HiveChange(Machine& machine, HKEY root)
    : m_machine(machine), m_root(root), m_tree(machine.LoadHiveTree(root, nullptr)) {}

// Save clears m_changed once the file is written. A return before that ends here with the flag
// set, and the next call reads the file afresh.
Machine::HiveChange::~HiveChange() {
    if (m_tree && m_changed) {
        // The tree may be half changed: the file holds what counts.
        m_machine.m_hives.erase(m_root);
    }
}

DWORD Machine::HiveChange::Save() {
    if (!m_tree) {
        return ERROR_WRITE_FAULT;
    }
    // The clock is read before the write, so the time kept with the identity is never later than
    // the moment the file was stored.
    const std::int64_t seenAt = platform::file::FileIdentity::Now();
    std::string text = WriteRegText(RootName(m_root), *m_tree);
    if (text.size() > kHiveFileLimit) {
        // Stored, it would not be read back: the hive and every call on it would be refused.
        return ERROR_NO_SYSTEM_RESOURCES;
    }
    std::error_code ec;
    // The result is not looked at: without the folder, the replacement below fails and reports it.
    std::filesystem::create_directories(m_machine.m_root / "registry", ec);
    struct stat written {};
    if (!platform::file::ReplaceFile(m_machine.HiveFile(m_root), text, -1, platform::file::Sync::No, true,
                                     &written)) {
        return ERROR_WRITE_FAULT;
    }
    // Kept under the identity of the file as written: one another program renames into place afterwards
    // is not taken for this one.
    m_machine.m_hives[m_root] = std::make_shared<HiveCache>(
        HiveCache{{platform::file::FileIdentity::Of(written), seenAt}, std::move(text), m_tree});
    // Tells the destructor to keep the entry just stored.
    m_changed = false;
    return ERROR_SUCCESS;
}

RegKey* Machine::Walk(RegKey& root, const std::vector<std::string>& path) {
    // as_const picks the const overload; without it this function would call itself forever.
    // Casting the result back is allowed because root came in as non-const.
    return const_cast<RegKey*>(Walk(std::as_const(root), path));
}

// Follows the path one name at a time and gives null at the first name that is missing. An empty
// path gives the root itself.
const RegKey* Machine::Walk(const RegKey& root, const std::vector<std::string>& path) {
    const RegKey* key = &root;
    for (const std::string& part : path) {
        key = key->Subkey(part);
        if (key == nullptr) {
            return nullptr;
        }
    }
    return key;
}

// Computes the rights the current user has on a key from the key's own DACL or, without one, from
// the default of its hive. It is worked out anew on each call, so a changed DACL counts for the
// next open but not for handles already open.
DWORD Machine::Granted(HKEY root, const RegKey& key) const {
    const std::optional<Dacl> dacl = ParseSddlDacl(key.acl.value_or(DefaultDacl(root)));
    // A DACL the machine cannot read opens the key to nobody.
    DWORD granted = dacl ? GrantedAccess(*dacl, TokenSids()) : 0;
    if (IsAdministrator()) {
        // Administrators own the machine's keys: the owner may always read and change the DACL.
        granted |= READ_CONTROL | WRITE_DAC;
    }
    return granted;
}

// Joins a handle and a subkey into a root and a full path. A handle open on Software with the
// subkey A\B gives Software, A, B. Whether the key exists is not checked; that is left to Walk.
LONG Machine::Locate(HKEY key, std::string_view subKey, OpenKey* out) const {
    OpenKey base;
    if (IsPredefined(key)) {
        base.root = key;
        // A predefined handle passes every check of the handle's own rights. RegOpenKeyEx and
        // RegCreateKeyEx still test the DACL of the key they reach.
        base.access = KEY_ALL_ACCESS;
    } else if (auto it = m_keys.find(key); it != m_keys.end()) {
        base = it->second;
    } else {
        return Code(ERROR_INVALID_HANDLE);
    }
    const std::optional<std::vector<std::string>> parts = SplitKeyPath(subKey);
    if (!parts) {
        return Code(ERROR_FILE_NOT_FOUND);
    }
    out->root = base.root;
    out->path = base.path;
    out->path.insert(out->path.end(), parts->begin(), parts->end());
    // These are the rights of the handle passed in. RegOpenKeyEx and RegCreateKeyEx overwrite them
    // with the rights asked for before they store the new handle.
    out->access = base.access;
    return Code(ERROR_SUCCESS);
}

// Tests the rights the handle was opened with, not the key's present DACL. All the needed bits
// must be there, not just one of them.
LONG Machine::CheckHandle(HKEY key, REGSAM needed, OpenKey* out) const {
    const LONG located = Locate(key, "", out);
    if (located != Code(ERROR_SUCCESS)) {
        return located;
    }
    return (out->access & needed) == needed ? Code(ERROR_SUCCESS) : Code(ERROR_ACCESS_DENIED);
}

// Gives a new handle for a key that exists. The handle stores the path and the rights, not a
// pointer into the tree, because the tree is replaced when the file changes.
LONG Machine::RegOpenKeyEx(HKEY key, std::string_view subKey, REGSAM sam, HKEY* result) {
    OpenKey target;
    if (const LONG r = Locate(key, subKey, &target); r != Code(ERROR_SUCCESS)) {
        return r;
    }
    const std::shared_ptr<const RegKey> hive = Hive(target.root);
    if (!hive) {
        return Code(ERROR_BADDB);
    }
    const RegKey* found = Walk(*hive, target.path);
    if (found == nullptr) {
        // Looks at the handle's own key to tell the two cases apart: ERROR_KEY_DELETED when that
        // key is gone, ERROR_FILE_NOT_FOUND when only the subkey is missing.
        OpenKey base;
        Locate(key, "", &base);
        return Walk(*hive, base.path) == nullptr ? Code(ERROR_KEY_DELETED) : Code(ERROR_FILE_NOT_FOUND);
    }
    // The view bits are not rights and no DACL is asked about them. A request for 0x20119 is
    // checked and stored as 0x20019.
    sam &= ~kViewBits;
    // One bit that is not granted refuses the whole request; the handle is never opened with fewer
    // rights than asked for.
    if ((sam & ~Granted(target.root, *found)) != 0) {
        return Code(ERROR_ACCESS_DENIED);
    }
    target.access = sam;
    *result = NewHandle();
    m_keys[*result] = target;
    return Code(ERROR_SUCCESS);
}

// Opens the key, creating each missing level of its path. The file is written only when something
// was created, and the handle is made only after that write succeeded.
LONG Machine::RegCreateKeyEx(HKEY key, std::string_view subKey, REGSAM sam, HKEY* result,
                             DWORD* disposition) {
    if (platform::text::HoldsLineEnd(subKey)) {
        // A key's path is one line of the hive's file.
        return Code(ERROR_INVALID_PARAMETER);
    }
    OpenKey target;
    if (const LONG r = Locate(key, subKey, &target); r != Code(ERROR_SUCCESS)) {
        return r;
    }
    FileLock lock(m_root);
    HiveChange hive(*this, target.root);
    if (hive.Tree() == nullptr) {
        return Code(ERROR_BADDB);
    }
    RegKey* k = hive.Tree();
    bool created = false;
    for (std::size_t i = 0; i < target.path.size(); ++i) {
        RegKey* next = k->Subkey(target.path[i]);
        if (next == nullptr) {
            // The right is needed on the parent of each missing key, and existing levels are
            // passed without a check. A refusal further down may leave new keys in the tree; they
            // are never saved.
            if ((Granted(target.root, *k) & KEY_CREATE_SUB_KEY) == 0) {
                return Code(ERROR_ACCESS_DENIED);
            }
            next = &k->CreateSubkey(target.path[i]);
            created = true;
        }
        k = next;
    }
    if (!created) {
        hive.Unchanged();
    }
    sam &= ~kViewBits;
    // Tested before Save, so a call refused here leaves no new key in the file.
    if ((sam & ~Granted(target.root, *k)) != 0) {
        return Code(ERROR_ACCESS_DENIED);
    }
    if (const DWORD saved = created ? hive.Save() : ERROR_SUCCESS; saved != ERROR_SUCCESS) {
        return Code(saved);
    }
    if (disposition != nullptr) {
        *disposition = created ? REG_CREATED_NEW_KEY : REG_OPENED_EXISTING_KEY;
    }
    target.access = sam;
    *result = NewHandle();
    m_keys[*result] = target;
    return Code(ERROR_SUCCESS);
}

LONG Machine::RegCloseKey(HKEY key) {
    if (IsPredefined(key)) {
        return Code(ERROR_SUCCESS);
    }
    return m_keys.erase(key) > 0 ? Code(ERROR_SUCCESS) : Code(ERROR_INVALID_HANDLE);
}

// The shared way of the reading calls: check the handle, load the hive, find the key, then hand it
// to read. The local shared_ptr keeps the tree alive while read uses references into it.
LONG Machine::ReadKey(HKEY key, REGSAM needed,
                      const std::function<LONG(const RegKey&, HKEY root)>& read) const {
    OpenKey open;
    if (const LONG r = CheckHandle(key, needed, &open); r != Code(ERROR_SUCCESS)) {
        return r;
    }
    const std::shared_ptr<const RegKey> hive = Hive(open.root);
    if (!hive) {
        return Code(ERROR_BADDB);
    }
    const RegKey* k = Walk(*hive, open.path);
    return k == nullptr ? Code(ERROR_KEY_DELETED) : read(*k, open.root);
}

// The shared way of the changing calls. The lock spans load, change and save, so no other holder
// of it can write in between. The callback must do its checks before it alters the key, because
// after a failure the tree stays in the cache as unchanged.
LONG Machine::ChangeKey(HKEY key, REGSAM needed, const std::function<LONG(RegKey&, HKEY root)>& change) {
    OpenKey open;
    if (const LONG r = CheckHandle(key, needed, &open); r != Code(ERROR_SUCCESS)) {
        return r;
    }
    FileLock lock(m_root);
    HiveChange hive(*this, open.root);
    if (hive.Tree() == nullptr) {
        return Code(ERROR_BADDB);
    }
    // The key is looked up again by path on each call, since it may have been deleted after the
    // handle was opened.
    RegKey* k = Walk(*hive.Tree(), open.path);
    if (k == nullptr) {
        hive.Unchanged();
        return Code(ERROR_KEY_DELETED);
    }
    if (const LONG r = change(*k, open.root); r != Code(ERROR_SUCCESS)) {
        hive.Unchanged(); // a change that fails changes nothing
        return r;
    }
    return Code(hive.Save());
}

// On input *cchName is the room including the final null, on output the length without it. The
// name Run needs 4 and sets 3. When the room is too small, the size needed is not reported.
LONG Machine::RegEnumKeyEx(HKEY key, DWORD index, std::string* name, DWORD* cchName) {
    return ReadKey(key, KEY_ENUMERATE_SUB_KEYS, [&](const RegKey& k, HKEY) {
        // Must come before the iterator is advanced, as moving past the end is undefined.
        if (index >= k.subkeys.size()) {
            return Code(ERROR_NO_MORE_ITEMS);
        }
        auto it = k.subkeys.begin();
        // The index is a position in the present set of subkeys. Deleting one moves those after it
        // forward, so a loop that deletes as it goes should ask for index 0 again or run from the
        // end.
        std::advance(it, index);
        const std::string& subName = it->second->name;
        if (cchName == nullptr || subName.size() + 1 > *cchName) {
            return Code(ERROR_MORE_DATA);
        }
        *name = subName;
        *cchName = static_cast<DWORD>(subName.size());
        return Code(ERROR_SUCCESS);
    });
}

LONG Machine::RegEnumValue(HKEY key, DWORD index, std::string* name, DWORD* cchName, DWORD* type,
                           std::vector<std::uint8_t>* data, DWORD* cbData) {
    return ReadKey(key, KEY_QUERY_VALUE, [&](const RegKey& k, HKEY) {
        if (index >= k.values.size()) {
            return Code(ERROR_NO_MORE_ITEMS);
        }
        const RegValue& v = k.values[index];
        // The name is checked first, so when it does not fit, neither the type nor the data is
        // touched.
        if (cchName == nullptr || v.name.size() + 1 > *cchName) {
            return Code(ERROR_MORE_DATA);
        }
        *name = v.name;
        *cchName = static_cast<DWORD>(v.name.size());
        if (type != nullptr) {
            *type = v.type;
        }
        // This can still return ERROR_MORE_DATA after the name was written. *cchName then holds
        // the bare length, so the caller must set it to the full room again before a retry.
        return CopyData(v.data, data, cbData);
    });
}

LONG Machine::RegQueryValueEx(HKEY key, std::string_view name, DWORD* type, std::vector<std::uint8_t>* data,
                              DWORD* cbData) {
    return ReadKey(key, KEY_QUERY_VALUE, [&](const RegKey& k, HKEY) {
        const RegValue* v = k.Value(name);
        if (v == nullptr) {
            return Code(ERROR_FILE_NOT_FOUND);
        }
        // Set before the size of the data is checked, so a caller learns the type even from a call
        // that only asks for the size.
        if (type != nullptr) {
            *type = v->type;
        }
        return CopyData(v->data, data, cbData);
    });
}

// Stores type and data as given, without checking that they fit each other.
LONG Machine::RegSetValueEx(HKEY key, std::string_view name, DWORD type,
                            const std::vector<std::uint8_t>& data) {
    if (platform::text::HoldsLineEnd(name)) {
        // A value's name begins its line of the hive's file.
        return Code(ERROR_INVALID_PARAMETER);
    }
    return ChangeKey(key, KEY_SET_VALUE, [&](RegKey& k, HKEY) {
        k.SetValue(RegValue{std::string(name), type, data});
        return Code(ERROR_SUCCESS);
    });
}

LONG Machine::RegDeleteValue(HKEY key, std::string_view name) {
    return ChangeKey(key, KEY_SET_VALUE, [&](RegKey& k, HKEY) {
        // A missing value is an error, and ChangeKey then skips the save, so the file is not
        // written for nothing.
        return k.RemoveValue(name) ? Code(ERROR_SUCCESS) : Code(ERROR_FILE_NOT_FOUND);
    });
}

// Works from the parent, which owns the subkey, and so does not go through ChangeKey. What counts
// is DELETE in the DACL of the key itself, not the rights of the handle. An empty subKey names the
// handle's own key.
LONG Machine::RegDeleteKey(HKEY key, std::string_view subKey) {
    OpenKey target;
    if (const LONG r = Locate(key, subKey, &target); r != Code(ERROR_SUCCESS)) {
        return r;
    }
    // An empty path is the root of the hive, which has no parent to be removed from.
    if (target.path.empty()) {
        return Code(ERROR_ACCESS_DENIED);
    }
    FileLock lock(m_root);
    HiveChange hive(*this, target.root);
    if (hive.Tree() == nullptr) {
        return Code(ERROR_BADDB);
    }
    // For Software\A\B this is Software\A, and the last part B is then looked up in it.
    std::vector<std::string> parentPath(target.path.begin(), target.path.end() - 1);
    RegKey* parent = Walk(*hive.Tree(), parentPath);
    RegKey* victim = parent != nullptr ? parent->Subkey(target.path.back()) : nullptr;
    if (victim == nullptr) {
        hive.Unchanged();
        return Code(ERROR_FILE_NOT_FOUND);
    }
    // As on Windows NT: a key with subkeys is not deleted (RegDeleteTree does that).
    if (!victim->subkeys.empty() || (Granted(target.root, *victim) & DELETE) == 0) {
        hive.Unchanged();
        return Code(ERROR_ACCESS_DENIED);
    }
    // victim is gone after this and must not be used again. Handles still open on the key keep its
    // path and get ERROR_KEY_DELETED from ReadKey and ChangeKey.
    parent->subkeys.erase(parent->subkeys.find(target.path.back()));
    return Code(hive.Save());
}

// The descriptor is the SDDL text as plain bytes, without a final null, not the binary form of
// Windows. Only the DACL can be asked for, and alone.
LONG Machine::RegGetKeySecurity(HKEY key, DWORD info, std::vector<std::uint8_t>* descriptor,
                                DWORD* cbDescriptor) {
    if (info != DACL_SECURITY_INFORMATION || cbDescriptor == nullptr) {
        return Code(ERROR_INVALID_PARAMETER);
    }
    return ReadKey(key, READ_CONTROL, [&](const RegKey& k, HKEY root) {
        const std::string text = k.acl.value_or(DefaultDacl(root));
        // A null descriptor is a question for the size. Unlike the value calls, it is answered
        // with an error code along with the size, so callers must expect ERROR_INSUFFICIENT_BUFFER
        // on the first of two calls.
        if (descriptor == nullptr || *cbDescriptor < text.size()) {
            *cbDescriptor = static_cast<DWORD>(text.size());
            return Code(ERROR_INSUFFICIENT_BUFFER);
        }
        descriptor->assign(text.begin(), text.end());
        *cbDescriptor = static_cast<DWORD>(text.size());
        return Code(ERROR_SUCCESS);
    });
}

// Takes the same SDDL bytes that RegGetKeySecurity returns, so a descriptor read earlier can be
// put back as it is. The handle must have been opened with WRITE_DAC.
LONG Machine::RegSetKeySecurity(HKEY key, DWORD info, const std::vector<std::uint8_t>& descriptor) {
    const std::string text(descriptor.begin(), descriptor.end());
    // The hive keeps the text on one line, and the parser passes over an ACE's flags and objects.
    if (info != DACL_SECURITY_INFORMATION || platform::text::HoldsLineEnd(text) || !ParseSddlDacl(text)) {
        return Code(ERROR_INVALID_PARAMETER);
    }
    return ChangeKey(key, WRITE_DAC, [&](RegKey& k, HKEY root) {
        // The default DACL put back is no DACL of the key's own.
        k.acl = text == DefaultDacl(root) ? std::nullopt : std::optional<std::string>(text);
        return Code(ERROR_SUCCESS);
    });
}

} // namespace winsim
