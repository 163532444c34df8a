// A small XML pull tokenizer for model files. It hands out element names as
// written and attribute values raw (no character references resolved), and is
// lenient where model readers must be: an attribute without a value or with an
// unquoted one is reported as malformed instead of failing the document, and a
// repeated attribute name is reported as repeated. It keeps no stack of open
// elements, so nesting depth costs nothing, and it does not check that end
// tags match. Broken markup (a document cut off inside a tag, an unterminated
// comment, a '<' without a name) is an error.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "result.hpp"

enum class XmlEvent {
    Start,  // <name ...>
    Empty,  // <name .../>
    End,    // </name>
    Text,   // character data between tags
    Other,  // comment, CDATA, declaration, processing instruction
    Eof,    // end of the document
};

struct XmlAttr {
    std::string_view name;   // as written, prefix included
    std::string_view value;  // raw text between the quotes
    bool usable = true;      // false when malformed or a repeat of an earlier name
};

struct XmlReader {
    std::string_view doc;
    std::size_t pos = 0;
    std::string_view name;         // element name of the last Start, Empty or End
    std::vector<XmlAttr> attrs;    // attributes of the last Start or Empty
    std::vector<std::size_t> scratch;
};

// A reader at the start of `doc`, past a UTF-8 byte-order mark.
XmlReader xml_reader(std::string_view doc);

// The next event, or an error text naming the byte offset.
Result<XmlEvent> xml_next(XmlReader& r);
