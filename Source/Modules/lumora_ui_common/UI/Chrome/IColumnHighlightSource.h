#pragma once

namespace lumora::ui
{
/** Implemented by the owner of a table whose header shows a select-all box
    in column 1: the header reads how many rows there are and how many are
    selected from the first ancestor that implements this. */
class IColumnHighlightSource
{
public:
    virtual ~IColumnHighlightSource() = default;
    virtual int getTotalEntries() const = 0;
    virtual int getSelectedEntryCount() const = 0;
};
} // namespace lumora::ui
