/*
 * Tests a pull-style XML reader by calling xml_next repeatedly on a reader made by xml_reader.
 * After each Start, Empty or End event, the element name and attributes are read from the reader's
 * fields, so those fields describe only the latest tag. One table checks the event strings,
 * another checks error messages with their byte offsets, and a stress test checks deep nesting and
 * long attribute lists.
 */
#include "xml.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// The events of a document in a compact form: S:name[attrs] E:name /:name T O;
// unusable attributes are shown with a '!'.
std::string events(std::string_view doc) {
    XmlReader r = xml_reader(doc);
    std::string out;
    // The guard caps the loop at 1000 events, so a reader that never reports Eof produces "no end"
    // instead of hanging the test.
    for (int guard = 0; guard < 1000; ++guard) {
        auto ev = xml_next(r);
        // The tokens read so far come before the error text, which shows where in the document the
        // reader stopped.
        if (!ev) return out + "error: " + ev.error();
        switch (*ev) {
        case XmlEvent::Eof:
            return out;
        case XmlEvent::Text:
            out += "T ";
            break;
        case XmlEvent::Other:
            out += "O ";
            break;
        case XmlEvent::End:
            out += "/" + std::string(r.name) + " ";
            break;
        case XmlEvent::Start:
        case XmlEvent::Empty:
            out += (*ev == XmlEvent::Start ? "S:" : "E:") + std::string(r.name);
            // Attributes come out in source order, including repeated names and names with no
            // value; a false usable flag becomes the '!' in the expected strings.
            for (const XmlAttr& a : r.attrs)
                out += std::string(a.usable ? " " : " !") + std::string(a.name) + "=" + std::string(a.value);
            out += " ";
            break;
        }
    }
    return out + "no end";
}

}  // namespace

TEST(xml, events_and_raw_attributes) {
    struct Case {
        const char* doc;
        const char* want;
    };
    const Case cases[] = {
        {"", ""},
        {"\xEF\xBB\xBF<a/>", "E:a "},
        {"<?xml version=\"1.0\"?>\n<m:a x='1' y=\"&amp;<>\">hi</m:a >", "O T S:m:a x=1 y=&amp;<> T /m:a "},
        {"<a\tb = \"1\"\nc='2'/>", "E:a b=1 c=2 "},
        {"<a b=\"1\" b=\"2\" c=\"3\"/>", "E:a b=1 !b=2 c=3 "},
        {"<a b c=\"1\"/>", "E:a !b= c=1 "},
        {"<a b=1 c=\"2\">", "S:a !b=1 c=2 "},
        {"<a =\"1\"/>", "E:a !=1 "},
        {"<!-- <b> --><![CDATA[<c>]]><!DOCTYPE d [<!ENTITY e \"]>\">]><f/>", "O O O E:f "},
        // Comments and processing instructions inside the internal subset are
        // skipped whole: their quotes and brackets are prose.
        {"<!DOCTYPE d [<!-- it's --><?note don't?><!ENTITY e \"'\">]><f/>", "O E:f "},
        {"<!DOCTYPE d [<!-- ]> \" --><?pi a]>b?>]><f/>", "O E:f "},
        {"<!DOCTYPE d [<!ENTITY e \"<!-- \"> <!ENTITY g '<?'>]><f/>", "O E:f "},
        {"</a></b>", "/a /b "},  // end tags are not matched against start tags
        {"a < b", "T error: tag without a name at byte 2"},
    };
    // Streaming the document into the assertion makes gtest print the failing input beside the
    // mismatch.
    for (const Case& c : cases) EXPECT_EQ(events(c.doc), c.want) << c.doc;
}

TEST(xml, broken_markup_is_an_error) {
    struct Case {
        const char* doc;
        const char* error;
    };
    const Case cases[] = {
        {"<", "document ends inside a tag at byte 0"},
        {"<a", "document ends inside a tag at byte 0"},
        {"<a b=\"1", "document ends inside an attribute value at byte 5"},
        {"<a b=", "document ends inside a tag at byte 0"},
        {"<a /", "document ends inside a tag at byte 0"},
        {"<a / >", "'/' not followed by '>' in a tag at byte 3"},
        {"</a", "document ends inside a tag at byte 0"},
        {"</>", "end tag without a name at byte 0"},
        {"</a b>", "malformed end tag at byte 0"},
        {"<>", "tag without a name at byte 0"},
        {"<!-- x", "unterminated comment at byte 0"},
        {"<![CDATA[ x", "unterminated CDATA section at byte 0"},
        {"<?xml", "unterminated processing instruction at byte 0"},
        {"<!DOCTYPE x [ <!ENTITY a \">\"> ", "unterminated declaration at byte 0"},
        {"<!DOCTYPE x [ <!-- it's ]> <f/>", "unterminated declaration at byte 0"},
        {"<!DOCTYPE x [ <?pi ]> <f/>", "unterminated declaration at byte 0"},
    };
    for (const Case& c : cases) {
        XmlReader r = xml_reader(c.doc);
        std::string error;
        // Stops at the first error, at Eof, or after 100 events; a document that parses cleanly
        // leaves error empty and fails the comparison.
        for (int i = 0; i < 100 && error.empty(); ++i) {
            auto ev = xml_next(r);
            if (!ev) error = ev.error();
            else if (*ev == XmlEvent::Eof) break;
        }
        EXPECT_EQ(error, c.error) << c.doc;
    }
}

TEST(xml, deep_nesting_and_many_attributes) {
    // No recursion and no stack: a million open elements are just events.
    std::string deep;
    // Three million bytes of start tags, none of them closed; every event must succeed until Eof.
    for (int i = 0; i < 1000000; ++i) deep += "<a>";
    XmlReader r = xml_reader(deep);
    std::size_t starts = 0;
    for (;;) {
        auto ev = xml_next(r);
        ASSERT_TRUE(ev.ok());
        if (*ev == XmlEvent::Eof) break;
        ++starts;
    }
    EXPECT_EQ(starts, 1000000u);

    // Repeats among many attributes: the first of each name counts.
    std::string tag = "<t";
    // Names cycle through a0 to a99, so the first 100 attributes are distinct and each later one
    // repeats an earlier name; for example, i=150 gives a50="150", a repeat of a50="50".
    for (int i = 0; i < 5000; ++i) tag += " a" + std::to_string(i % 100) + "=\"" + std::to_string(i) + "\"";
    tag += "/>";
    XmlReader t = xml_reader(tag);
    auto ev = xml_next(t);
    ASSERT_TRUE(ev.ok());
    ASSERT_EQ(t.attrs.size(), 5000u);
    for (std::size_t i = 0; i < t.attrs.size(); ++i) {
        // Only the first attribute with each name is usable, so exactly the indices below 100
        // pass, each holding its first value, such as a7="7".
        EXPECT_EQ(t.attrs[i].usable, i < 100) << i;
        if (i < 100) {
            EXPECT_EQ(t.attrs[i].value, std::to_string(i));
        }
    }
}
