/*
 * Converts value trees to XML elements and back, one node at a time. Writing sends type and
 * property names through encodeName and reading sends them through decodeName, so a change to one
 * needs the matching change in the other. treeOfElement builds a single node without its children;
 * the two walks link the nodes through a stack of frames, so deep nesting costs heap memory and
 * not call stack. Reading from text parses first and then takes the same path as reading from an
 * element.
 */
#include "lumora_core/utils/ValueTreeXml.h"

#include "lumora_core/utils/LumoraXml.h"
#include "lumora_core/utils/ValueTreeStorage.h"

#include <cstring>
#include <string>
#include <utility>
#include <vector>

namespace LumoraSerialization
{
namespace
{
constexpr const char* kBase64Prefix = "base64:";

/** Names that are no XML names, and those that a reader would take for an
    encoded name or a binary property. */
bool needsEncoding (const juce::String& name)
{
    // The prefix tests are needed on top of the validity test: "base64:x" passes as an XML name,
    // yet unencoded it would be read back as a binary property called "x".
    return ! juce::XmlElement::isValidXmlName (name) || name.startsWith (kXmlEncodedNamePrefix) || name.startsWith (kBase64Prefix);
}

juce::String encodeName (const juce::String& name)
{
    if (! needsEncoding (name))
        return name;

    // The name "a b" becomes "__x_612062".
    return hexEncodedWithPrefix (kXmlEncodedNamePrefix, name);
}

// Accepts lower-case digits only, the form the writer produces. An upper-case digit gives -1, and
// decodeName then keeps the whole name as it stands.
int hexValue (juce::juce_wchar c) noexcept
{
    if (c >= '0' && c <= '9') return (int) (c - '0');
    if (c >= 'a' && c <= 'f') return (int) (c - 'a' + 10);
    return -1;
}

/** The name an XML name stands for: the decoded bytes of a hexadecimal form
    (when they are UTF-8 text), else the name itself. */
juce::String decodeName (const juce::String& name)
{
    if (! name.startsWith (kXmlEncodedNamePrefix))
        return name;

    const auto hex = name.substring ((int) std::strlen (kXmlEncodedNamePrefix));

    // Each byte takes two digits, so a bare prefix or an odd count cannot come from encodeName and
    // is kept as a literal name.
    if (hex.isEmpty() || (hex.length() % 2) != 0)
        return name;

    std::string bytes;
    bytes.reserve ((size_t) hex.length() / 2);

    for (int i = 0; i < hex.length(); i += 2)
    {
        const auto high = hexValue (hex[i]);
        const auto low = hexValue (hex[i + 1]);

        if (high < 0 || low < 0)
            return name;

        // The digits '6' and '1' give (6 << 4) | 1 = 0x61, the letter a.
        bytes.push_back ((char) ((high << 4) | low));
    }

    // A zero byte is refused even though it is valid UTF-8, because a juce::String ends at its
    // first null and the name would be cut short.
    if (! juce::CharPointer_UTF8::isValidString (bytes.data(), (int) bytes.size()) || bytes.find ('\0') != std::string::npos)
        return name;

    return juce::String::fromUTF8 (bytes.data(), (int) bytes.size());
}

// Converts the tag and attributes of one element and leaves its children to the caller. The result
// is an invalid tree when there is no type name, which callers must test before using it.
juce::ValueTree treeOfElement (const juce::XmlElement& xml)
{
    const auto type = decodeName (xml.getTagName());

    if (type.isEmpty())
        return {};

    juce::ValueTree tree { juce::Identifier (type) };

    for (int i = 0; i < xml.getNumAttributes(); ++i)
    {
        const auto& name = xml.getAttributeName (i);
        const auto& value = xml.getAttributeValue (i);

        if (name.startsWith (kBase64Prefix))
        {
            // The prefix comes off before decoding, the reverse of the writing order:
            // "base64:__x_612062" names the binary property "a b".
            const auto propertyName = decodeName (name.substring ((int) std::strlen (kBase64Prefix)));
            juce::MemoryBlock block;

            if (propertyName.isNotEmpty() && readMemoryBlockText (value, block))
            {
                tree.setProperty (juce::Identifier (propertyName), juce::var (std::move (block)), nullptr);
                continue;
            }
        }

        // A "base64:" attribute that could not be read as a block also arrives here, and keeps its
        // prefix as part of the property name.
        const auto propertyName = decodeName (name);

        if (propertyName.isNotEmpty())
            tree.setProperty (juce::Identifier (propertyName), value, nullptr);
    }

    return tree;
}
} // namespace

std::unique_ptr<juce::XmlElement> valueTreeToXml (const juce::ValueTree& tree)
{
    if (! tree.isValid())
        return {};

    // One tree node whose children are still being written. The element pointer does not own: the
    // root element owns everything added beneath it.
    struct Frame
    {
        juce::ValueTree tree;
        juce::XmlElement* element;
        int nextChild = 0;
    };

    const auto makeElement = [] (const juce::ValueTree& source)
    {
        auto element = std::make_unique<juce::XmlElement> (encodeName (source.getType().toString()));

        for (int i = 0; i < source.getNumProperties(); ++i)
        {
            const auto name = source.getPropertyName (i).toString();
            const auto& value = source.getProperty (source.getPropertyName (i));

            // The prefix is put in front of the encoded name, so the reader can recognise a binary
            // value before it decodes anything.
            if (auto* block = value.getBinaryData())
                element->setAttribute (kBase64Prefix + encodeName (name), block->toBase64Encoding());
            else
                element->setAttribute (encodeName (name), value.toString());
        }

        return element;
    };

    auto root = makeElement (tree);
    std::vector<Frame> stack;
    stack.push_back ({ tree, root.get(), 0 });

    while (! stack.empty())
    {
        auto& top = stack.back();

        if (top.nextChild >= top.tree.getNumChildren())
        {
            stack.pop_back();
            continue;
        }

        // The index advances and the element is attached before the push below, because push_back
        // may move the frames and leave top dangling.
        const auto child = top.tree.getChild (top.nextChild++);
        auto* element = makeElement (child).release();
        top.element->addChildElement (element);
        stack.push_back ({ child, element, 0 });
    }

    return root;
}

juce::ValueTree valueTreeFromXml (const juce::XmlElement& xml)
{
    if (xml.isTextElement())
        return {};

    struct Frame
    {
        const juce::XmlElement* element;
        juce::ValueTree tree;
        const juce::XmlElement* nextChild;
    };

    auto root = treeOfElement (xml);

    if (! root.isValid())
        return {};

    std::vector<Frame> stack;
    stack.push_back ({ &xml, root, xml.getFirstChildElement() });

    while (! stack.empty())
    {
        auto& top = stack.back();
        const auto* child = top.nextChild;

        if (child == nullptr)
        {
            stack.pop_back();
            continue;
        }

        // Stepping on here, ahead of the skips and the push, keeps a skipped child from being
        // visited again and avoids using top after the stack has grown.
        top.nextChild = child->getNextElement();

        if (child->isTextElement())
            continue;

        auto childTree = treeOfElement (*child);

        // No frame is pushed for such a child, so everything below it is dropped too.
        if (! childTree.isValid())
            continue;

        // A juce::ValueTree is a handle to a shared node, so children appended later through the
        // copy in the frame show up under root.
        top.tree.appendChild (childTree, nullptr);
        stack.push_back ({ child, childTree, child->getFirstChildElement() });
    }

    return root;
}

juce::ValueTree valueTreeFromUntrustedXml (const juce::String& text, const lumora::untrusted::ReadOptions& options,
                                           juce::String* error)
{
    const auto xml = lumora::xml::parseUntrusted (text, options, error);
    return xml != nullptr ? valueTreeFromXml (*xml) : juce::ValueTree();
}
} // namespace LumoraSerialization
