#include "lumora_core/utils/JsonObjectBuilder.h"

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <type_traits>

namespace lumora::json
{
namespace
{
/** A text of this many names or more first clears the name pool of names no one holds. */
constexpr std::size_t kCollectPoolFrom = 4096;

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
} // namespace

ObjectBuilder::ObjectBuilder (std::size_t maximumNames) : maxNames (maximumNames)
{
}

ObjectBuilder::~ObjectBuilder() = default;

std::string_view ObjectBuilder::store (std::string_view utf8)
{
    // Blocks grow from small ones, so that a text of a few keys allocates little.
    if (textBlockSize - textBlockUsed < utf8.size())
    {
        textBlockSize = std::max (std::min<std::size_t> (textBlockSize * 2 + 256, 64 * 1024), utf8.size());
        textBlocks.push_back (std::make_unique<char[]> (textBlockSize));
        textBlockUsed = 0;
    }

    auto* copy = textBlocks.back().get() + textBlockUsed;
    std::copy (utf8.begin(), utf8.end(), copy);
    textBlockUsed += utf8.size();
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

    std::sort (ascending.begin(), ascending.end(), [tailStart] (const Ordered& a, const Ordered& b)
    {
        if (a.head != b.head)
            return a.head < b.head;

        const auto ta = a.name->text, tb = b.name->text;
        return ta.substr (std::min (tailStart, ta.size())) < tb.substr (std::min (tailStart, tb.size()));
    });

    // Names the pool still holds for trees that are gone (JUCE drops them only
    // every 30 seconds) lie among the new ones, and every insert moves those
    // after it: before many names, they are dropped.
    if (ascending.size() >= kCollectPoolFrom)
        juce::StringPool::getGlobalPool().garbageCollect();

    // Read from the bytes in place: a name the pool holds already costs no allocation.
    for (auto& entry : ascending)
    {
        const auto text = entry.name->text;
        entry.name->id = juce::Identifier (juce::CharPointer_UTF8 (text.data()), juce::CharPointer_UTF8 (text.data() + text.size()));
    }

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
