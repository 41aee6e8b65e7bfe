#pragma once

#include <juce_core/juce_core.h>

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

// Fills the juce::DynamicObject values of one JSON text in time linear in the
// number of their keys.
//
// Two parts of JUCE cost time that grows with the square of the keys when an
// object is filled through DynamicObject::setProperty:
// - NamedValueSet::set compares the name with every key already in the object
//   before it appends;
// - a juce::Identifier puts its name into JUCE's global string pool, a sorted
//   array whose insert moves every later name, so many new names in document
//   order (which is random order for the pool) move the pool again and again.
// The builder therefore collects each object's members itself, in document
// order, and finds a repeated key through the claim its name holds on the
// object that added it last (an inner object's claims are undone when it
// closes). It fills the objects only at the end of the text: it first sorts the
// text's names and merges them into the pool in one pass (a few names into a
// large pool go one by one, as JUCE inserts them), then appends every object's
// members to its property set without the search.

namespace lumora::json
{
class ObjectBuilder
{
public:
    /** One distinct key of the text. */
    struct Name
    {
        std::string_view text;   ///< UTF-8; points into the builder's own storage
        juce::Identifier id;     ///< null until finish()
        std::size_t owner = 0;   ///< the object that added it last (0: none)
        std::size_t position = 0; ///< its place among that object's members
    };

    /** At most `maxNames` different keys per text. */
    explicit ObjectBuilder (std::size_t maxNames);
    ~ObjectBuilder();

    ObjectBuilder (const ObjectBuilder&) = delete;
    ObjectBuilder& operator= (const ObjectBuilder&) = delete;

    /** The name for a key's UTF-8 bytes (the same one for the same bytes), or
        null when the text already holds the most different keys allowed. */
    Name* name (std::string_view utf8);

    /** Starts the members of an object, inside the object opened last (if any). */
    void open (juce::DynamicObject& object);

    /** Adds a member to the object opened last. A key it holds already keeps its
        first position and takes the new value, as NamedValueSet::set does. */
    void add (Name& key, juce::var&& value);

    /** Ends the object opened last; its members go into it at finish(). */
    void close();

    /** Creates the names and fills every closed object. Call once, after the
        last object is closed; objects are left empty when it is never called. */
    void finish();

private:
    struct Member
    {
        const Name* name;
        juce::var value;
    };

    struct OpenObject
    {
        juce::DynamicObject* object = nullptr;
        std::size_t serial = 0;
        std::size_t firstSaved = 0;       ///< where its entries in `savedClaims` begin
        std::vector<Member> members;
    };

    /** A name's claim before an object took it over, put back when that object
        closes, so that the objects around it still find their own keys. */
    struct SavedClaim
    {
        Name* name;
        std::size_t owner, position;
    };

    struct Filled
    {
        juce::DynamicObject::Ptr object;
        std::size_t first, count;
    };

    /** A slot of the open-addressing table of names: empty while `name` is null. */
    struct Slot
    {
        std::size_t hash = 0;
        Name* name = nullptr;
    };

    std::string_view store (std::string_view utf8);
    Name& newName();
    void growTable();

    std::size_t maxNames;
    std::size_t nameCount = 0;
    std::vector<Slot> slots;                             ///< a power of two long, at most half full
    std::vector<std::unique_ptr<Name[]>> nameBlocks;     ///< the names, which never move
    std::size_t nameBlockUsed = 0, nameBlockSize = 0;
    std::vector<std::unique_ptr<char[]>> textBlocks;     ///< the names' bytes
    std::size_t textBlockUsed = 0, textBlockSize = 0;
    std::vector<OpenObject> openObjects;  ///< grows to the deepest nesting; entries are reused
    std::size_t depth = 0;                ///< objects open now
    std::size_t nextSerial = 1;
    std::vector<SavedClaim> savedClaims;
    std::vector<Member> closedMembers;    ///< the members of every closed object, object after object
    std::vector<Filled> closed;
};
} // namespace lumora::json
