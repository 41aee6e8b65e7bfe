#include "lumora_core/utils/JsonObjectBuilder.h"

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <type_traits>
#include <utility>

namespace lumora::json
{
namespace
{

using NamedValue = juce::NamedValueSet::NamedValue;
using PropertyStorage = juce::Array<NamedValue>;

/** The array that holds a NamedValueSet's members.

    NamedValueSet has no way to append a value without first comparing its name
    with every one already there, which makes filling an object of n keys cost
    n squared comparisons. Its only data member is its private
    juce::Array<NamedValue>; a standard-layout object and its first member are
    pointer-interconvertible, so the set's address is the array's. The checks
    below stop the build when a JUCE version changes that layout. This is the
    one place that reaches into the set; the caller appends only names the set
    does not hold yet. */
PropertyStorage& propertyStorage (juce::NamedValueSet& set) noexcept
{
    static_assert (std::is_standard_layout_v<juce::NamedValueSet>);
    static_assert (sizeof (juce::NamedValueSet) == sizeof (PropertyStorage));
    static_assert (alignof (juce::NamedValueSet) == alignof (PropertyStorage));
    return *reinterpret_cast<PropertyStorage*> (&set);
}

/* JUCE's name pool is a sorted juce::Array<juce::String> behind a lock, and
   juce::Identifier's only member is its pooled String. The pool offers one name
   at a time, by a binary search that compares each name twice per step, so a
   text of m new names into a pool of n costs m * 2 log n string comparisons
   under the lock, which is most of the time of a large object. The builder
   instead merges its names, sorted, into the pool in one pass.

   The members are reached through explicit instantiation, the one place C++
   lets code name a private member; no layout is assumed. The pool's own
   comparison (code points, as CharPointer_UTF8::compare) orders the merge. */
template <typename Tag, typename Tag::type member>
struct PrivateMember
{
    friend typename Tag::type get (Tag) { return member; }
};

struct PoolStrings
{
    using type = juce::Array<juce::String> juce::StringPool::*;
    friend type get (PoolStrings);
};

struct PoolLock
{
    using type = juce::CriticalSection juce::StringPool::*;
    friend type get (PoolLock);
};

struct IdentifierName
{
    using type = juce::String juce::Identifier::*;
    friend type get (IdentifierName);
};

template struct PrivateMember<PoolStrings, &juce::StringPool::strings>;
template struct PrivateMember<PoolLock, &juce::StringPool::lock>;
template struct PrivateMember<IdentifierName, &juce::Identifier::name>;

/** The pool's order of two NUL-terminated texts. Where the first difference is
    between two ASCII bytes the texts decode alike up to it, so the bytes decide;
    anything else goes to JUCE's own comparison. */
int poolOrder (const char* a, const char* b) noexcept
{
    std::size_t k = 0;

    while (a[k] == b[k] && a[k] != 0)
        ++k;

    const auto ca = (unsigned char) a[k], cb = (unsigned char) b[k];

    if (ca == cb)
        return 0;

    if (ca < 0x80 && cb < 0x80)
        return ca < cb ? -1 : 1;

    const auto order = juce::CharPointer_UTF8 (a).compare (juce::CharPointer_UTF8 (b));
    return order < 0 ? -1 : (order > 0 ? 1 : 0);
}

/** An Identifier for a String the pool holds, without searching the pool again. */
juce::Identifier identifierForPooled (const juce::String& pooled)
{
    juce::Identifier id;
    id.*get (IdentifierName{}) = pooled;
    return id;
}

/** Gives every name of `ascending` (sorted by its bytes, each name once) its
    Identifier. Few names into a large pool go one by one, as JUCE inserts them;
    otherwise they are merged into the pool in one pass under its lock. */
template <typename Entries>
void createIdentifiers (Entries& ascending)
{
    auto& pool = juce::StringPool::getGlobalPool();
    auto& strings = pool.*get (PoolStrings{});
    const juce::ScopedLock sl (pool.*get (PoolLock{}));

    const auto m = ascending.size();
    const auto n = (std::size_t) strings.size();
    std::size_t searchSteps = 1;

    while (((std::size_t) 1 << searchSteps) <= n)
        ++searchSteps;

    // The merge relies on the names being in the pool's order, which the byte
    // order is for valid UTF-8; a text that is not keeps JUCE's own inserts.
    bool inPoolOrder = true;

    for (std::size_t i = 1; i < m && inPoolOrder; ++i)
        inPoolOrder = poolOrder (ascending[i - 1].name->text.data(), ascending[i].name->text.data()) < 0;

    if (! inPoolOrder || m * 2 * searchSteps < n + m)
    {
        // The lock is recursive: the pool takes it again for each name.
        for (auto& entry : ascending)
        {
            const auto text = entry.name->text;
            entry.name->id = juce::Identifier (juce::CharPointer_UTF8 (text.data()),
                                               juce::CharPointer_UTF8 (text.data() + text.size()));
        }

        return;
    }

    // The pass also drops the names it passes over that no one holds any more,
    // as the pool's own garbage collection does (which JUCE runs only every 30
    // seconds); one equal to a name of the text is taken again instead.
    juce::Array<juce::String> merged;
    merged.ensureStorageAllocated ((int) (n + m));
    std::size_t i = 0;

    const auto passOver = [&]
    {
        auto& passed = strings.getReference ((int) i++);

        if (passed.getReferenceCount() > 1)
            merged.add (std::move (passed));
    };

    for (auto& entry : ascending)
    {
        const auto* text = entry.name->text.data();
        int order = 1;

        while (i < n && (order = poolOrder (text, strings.getReference ((int) i).toRawUTF8())) > 0)
            passOver();

        if (i < n && order == 0)
        {
            merged.add (std::move (strings.getReference ((int) i++)));
        }
        else
        {
            merged.add (juce::String (juce::CharPointer_UTF8 (text),
                                      juce::CharPointer_UTF8 (text + entry.name->text.size())));
        }

        entry.name->id = identifierForPooled (merged.getReference (merged.size() - 1));
    }

    while (i < n)
        passOver();

    strings.swapWith (merged);
}
} // namespace

ObjectBuilder::ObjectBuilder (std::size_t maximumNames) : maxNames (maximumNames)
{
}

ObjectBuilder::~ObjectBuilder() = default;

std::string_view ObjectBuilder::store (std::string_view utf8)
{
    // Blocks grow from small ones, so that a text of a few keys allocates little.
    // Each name is stored with a terminating NUL, as the pool's comparison reads it.
    const auto needed = utf8.size() + 1;

    if (textBlockSize - textBlockUsed < needed)
    {
        textBlockSize = std::max (std::min<std::size_t> (textBlockSize * 2 + 256, 64 * 1024), needed);
        textBlocks.push_back (std::make_unique<char[]> (textBlockSize));
        textBlockUsed = 0;
    }

    auto* copy = textBlocks.back().get() + textBlockUsed;
    std::copy (utf8.begin(), utf8.end(), copy);
    copy[utf8.size()] = 0;
    textBlockUsed += needed;
    return { copy, utf8.size() };
}

ObjectBuilder::Name& ObjectBuilder::newName()
{
    if (nameBlockUsed == nameBlockSize)
    {
        nameBlockSize = std::min<std::size_t> (nameBlockSize * 2 + 16, 4096);
        nameBlocks.push_back (std::make_unique<Name[]> (nameBlockSize));
        nameBlockUsed = 0;
    }

    ++nameCount;
    return nameBlocks.back()[nameBlockUsed++];
}

void ObjectBuilder::growTable()
{
    std::vector<Slot> larger (slots.empty() ? 64 : slots.size() * 2);
    const auto mask = larger.size() - 1;

    for (const auto& slot : slots)
    {
        if (slot.name == nullptr)
            continue;

        auto i = slot.hash & mask;

        while (larger[i].name != nullptr)
            i = (i + 1) & mask;

        larger[i] = slot;
    }

    slots = std::move (larger);
}

ObjectBuilder::Name* ObjectBuilder::name (std::string_view utf8)
{
    jassert (! utf8.empty()); // a null Identifier names no property

    if ((nameCount + 1) * 2 > slots.size())
        growTable();

    const auto hash = std::hash<std::string_view>{}(utf8);
    const auto mask = slots.size() - 1;
    auto i = hash & mask;

    for (; slots[i].name != nullptr; i = (i + 1) & mask)
        if (slots[i].hash == hash && slots[i].name->text == utf8)
            return slots[i].name;

    if (nameCount >= maxNames)
        return nullptr;

    auto& fresh = newName();
    fresh.text = store (utf8);
    slots[i] = { hash, &fresh };
    return &fresh;
}

void ObjectBuilder::open (juce::DynamicObject& object)
{
    if (depth == openObjects.size())
        openObjects.emplace_back();

    auto& opened = openObjects[depth++];
    opened.object = &object;
    opened.serial = nextSerial++;
    opened.firstSaved = savedClaims.size();
}

void ObjectBuilder::add (Name& key, juce::var&& value)
{
    jassert (depth > 0);
    auto& current = openObjects[depth - 1];

    // A repeated key keeps its first position. NamedValueSet::set leaves the old
    // value when the new one equals it with the same type; taking the new value
    // then gives the same result.
    if (key.owner == current.serial)
    {
        current.members[key.position].value = std::move (value);
        return;
    }

    savedClaims.push_back ({ &key, key.owner, key.position });
    key.owner = current.serial;
    key.position = current.members.size();
    current.members.push_back ({ &key, std::move (value) });
}

void ObjectBuilder::close()
{
    jassert (depth > 0);
    auto& current = openObjects[--depth];

    // The keys this object took over belong to the objects around it again.
    while (savedClaims.size() > current.firstSaved)
    {
        const auto& saved = savedClaims.back();
        saved.name->owner = saved.owner;
        saved.name->position = saved.position;
        savedClaims.pop_back();
    }

    closed.push_back ({ juce::DynamicObject::Ptr (current.object), closedMembers.size(), current.members.size() });
    closedMembers.insert (closedMembers.end(),
                          std::make_move_iterator (current.members.begin()),
                          std::make_move_iterator (current.members.end()));
    current.members.clear();
    current.object = nullptr;
}

void ObjectBuilder::finish()
{
    jassert (depth == 0);

    // The pool compares names by code point, which is the order of their UTF-8
    // bytes. They are sorted by the eight bytes that follow the prefix all of
    // them share, read as one number, and by the rest only where those tie.
    struct Ordered
    {
        std::uint64_t head;
        Name* name;
    };

    std::vector<Ordered> ascending;
    std::string_view first;
    std::size_t shared = 0;

    ascending.reserve (nameCount);

    for (const auto& slot : slots)
    {
        if (slot.name == nullptr || ! slot.name->id.isNull())
            continue;

        auto& n = *slot.name;

        if (ascending.empty())
        {
            first = n.text;
            shared = first.size();
        }
        else
        {
            const auto limit = std::min (shared, n.text.size());
            shared = (std::size_t) (std::mismatch (first.begin(), first.begin() + (std::ptrdiff_t) limit, n.text.begin()).first - first.begin());
        }

        ascending.push_back ({ 0, &n });
    }

    const auto tailStart = shared + 8;

    for (auto& entry : ascending)
    {
        const auto text = entry.name->text;
        std::uint64_t head = 0;

        for (std::size_t i = shared; i < tailStart; ++i)
            head = (head << 8) | (i < text.size() ? (unsigned char) text[i] : 0u);

        entry.head = head;
    }

    // By the heads first, a byte at a time from the lowest (a pass where every
    // head has the same byte is left out), then by the rest where heads tie.
    {
        std::vector<Ordered> scratch (ascending.size());

        for (int shift = 0; shift < 64 && ascending.size() > 1; shift += 8)
        {
            std::size_t counts[256] = {};

            for (const auto& entry : ascending)
                ++counts[(entry.head >> shift) & 0xff];

            if (counts[(ascending.front().head >> shift) & 0xff] == ascending.size())
                continue;

            std::size_t offset = 0;

            for (auto& count : counts)
                offset += std::exchange (count, offset);

            for (const auto& entry : ascending)
                scratch[counts[(entry.head >> shift) & 0xff]++] = entry;

            ascending.swap (scratch);
        }
    }

    for (auto run = ascending.begin(); run != ascending.end();)
    {
        auto runEnd = std::find_if (run, ascending.end(), [head = run->head] (const Ordered& e) { return e.head != head; });

        if (runEnd - run > 1)
            std::sort (run, runEnd, [tailStart] (const Ordered& a, const Ordered& b)
            {
                const auto ta = a.name->text, tb = b.name->text;
                return ta.substr (std::min (tailStart, ta.size())) < tb.substr (std::min (tailStart, tb.size()));
            });

        run = runEnd;
    }

    createIdentifiers (ascending);

    for (auto& filled : closed)
    {
        auto& storage = propertyStorage (filled.object->getProperties());
        jassert (storage.isEmpty());
        storage.ensureStorageAllocated ((int) filled.count);

        for (std::size_t i = filled.first; i < filled.first + filled.count; ++i)
            storage.add (NamedValue (closedMembers[i].name->id, std::move (closedMembers[i].value)));
    }

    closed.clear();
    closedMembers.clear();
}
} // namespace lumora::json
