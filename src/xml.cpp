// XML pull tokenizer; see xml.hpp.
#include "xml.hpp"

#include <algorithm>
#include <cstring>

namespace {

// Only these four XML whitespace bytes count as space; any other byte, such as a form feed,
// becomes part of a name or value.
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The offset is into r.doc, which begins after any byte-order mark that xml_reader removed, so it
// counts from there and not from the caller's buffer.
Error error_at(std::string_view what, std::size_t pos) {
    return fail(std::string(what) + " at byte " + std::to_string(pos));
}

// Position just past `end` searched from `from`, or npos.
std::size_t skip_past(std::string_view doc, std::size_t from, std::string_view end) {
    // For doc "a-->b", searched from 0 for "-->", find gives 1 and the result is 4, the index of
    // 'b'. An npos result passes through unchanged, so callers test a single value.
    std::size_t at = doc.find(end, from);
    return at == std::string_view::npos ? at : at + end.size();
}

// Moves i in place and stops at the end of the document, so callers must check i against the size
// before reading d[i].
void skip_spaces(const XmlReader& r, std::size_t& i) {
    while (i < r.doc.size() && is_space(r.doc[i])) ++i;
}

// Marks every attribute whose name appeared earlier in the tag as unusable;
// the first occurrence counts.
void mark_repeats(XmlReader& r) {
    // Names are compared byte for byte as written, so p:x and q:x are different names. An
    // attribute with an empty name takes part in the comparison but is already unusable.
    auto& a = r.attrs;
    if (a.size() < 2) return;
    // Up to 16 attributes use a pairwise scan. Each later attribute is compared with the earlier
    // ones, and one match is enough, hence the break.
    if (a.size() <= 16) {
        for (std::size_t i = 1; i < a.size(); ++i)
            for (std::size_t j = 0; j < i; ++j)
                if (a[j].name == a[i].name) {
                    a[i].usable = false;
                    break;
                }
        return;
    }
    // Many attributes: sort positions by name so the cost stays n log n.
    r.scratch.resize(a.size());
    // Positions go into the reader's scratch vector, which is kept between tags instead of being
    // built fresh for each one.
    for (std::size_t i = 0; i < a.size(); ++i) r.scratch[i] = i;
    // stable_sort keeps equal names in their original order, so in a run of one name the first
    // occurrence sorts first and stays usable, while each later one matches its predecessor. For
    // names b, a, b the order is 1, 0, 2, and only attribute 2 is marked.
    std::stable_sort(r.scratch.begin(), r.scratch.end(),
                     [&](std::size_t p, std::size_t q) { return a[p].name < a[q].name; });
    for (std::size_t k = 1; k < r.scratch.size(); ++k)
        if (a[r.scratch[k]].name == a[r.scratch[k - 1]].name) a[r.scratch[k]].usable = false;
}

// "<!..." other than a comment or CDATA: runs to the '>' outside quotes and
// outside an internal subset in brackets. Comments and processing
// instructions inside the subset are skipped whole, so an apostrophe in their
// prose opens no quoted string.
Result<XmlEvent> skip_declaration(XmlReader& r, std::size_t start) {
    const std::string_view d = r.doc;
    int depth = 0;
    char quote = 0;
    // Scanning starts after "<!". Inside a quoted string only the matching quote matters. For
    // <!DOCTYPE d [<!ENTITY e "x>">]>, the '>' inside the quotes and the '>' at depth 1 are passed
    // over, and the last '>' ends the declaration.
    for (std::size_t i = start + 2; i < d.size(); ++i) {
        char c = d[i];
        if (quote != 0) {
            if (c == quote) quote = 0;
        } else if (depth > 0 && (d.compare(i, 4, "<!--") == 0 || d.compare(i, 2, "<?") == 0)) {
            // The successful compare guarantees that d[i + 1] exists. '!' selects the four-byte
            // comment opener; anything else means the two-byte "<?".
            const bool comment = d[i + 1] == '!';
            std::size_t end = comment ? skip_past(d, i + 4, "-->") : skip_past(d, i + 2, "?>");
            if (end == std::string_view::npos) break;
            // Set one short of the end because the loop's ++i then lands just past the terminator.
            // A comment or instruction with no terminator breaks out to the
            // unterminated-declaration error.
            i = end - 1;
        } else if (c == '"' || c == '\'') {
            quote = c;
        } else if (c == '[') {
            ++depth;
        } else if (c == ']') {
            // A stray ']' outside any bracket is ignored, so depth never goes negative.
            if (depth > 0) --depth;
        } else if (c == '>' && depth == 0) {
            r.pos = i + 1;
            return XmlEvent::Other;
        }
    }
    // Also reached when a quote or bracket is never closed, because the closing '>' is then never
    // seen at depth 0 outside quotes.
    return error_at("unterminated declaration", start);
}

Result<XmlEvent> read_end_tag(XmlReader& r, std::size_t start) {
    const std::string_view d = r.doc;
    std::size_t i = start + 2;
    std::size_t name_begin = i;
    while (i < d.size() && !is_space(d[i]) && d[i] != '>') ++i;
    if (i == name_begin) {
        if (i >= d.size()) return error_at("document ends inside a tag", start);
        return error_at("end tag without a name", start);
    }
    r.name = d.substr(name_begin, i - name_begin);
    skip_spaces(r, i);
    if (i >= d.size()) return error_at("document ends inside a tag", start);
    if (d[i] != '>') return error_at("malformed end tag", start);
    r.pos = i + 1;
    return XmlEvent::End;
}

Result<XmlEvent> read_start_tag(XmlReader& r, std::size_t start) {
    const std::string_view d = r.doc;
    std::size_t i = start + 1;
    std::size_t name_begin = i;
    while (i < d.size() && !is_space(d[i]) && d[i] != '>' && d[i] != '/') ++i;
    if (i == name_begin) {
        if (i >= d.size()) return error_at("document ends inside a tag", start);
        return error_at("tag without a name", start);
    }
    r.name = d.substr(name_begin, i - name_begin);
    // The list is cleared before parsing, so after an error it holds the attributes read before
    // the failure.
    r.attrs.clear();
    for (;;) {
        skip_spaces(r, i);
        if (i >= d.size()) return error_at("document ends inside a tag", start);
        char c = d[i];
        if (c == '>') {
            r.pos = i + 1;
            mark_repeats(r);
            return XmlEvent::Start;
        }
        if (c == '/') {
            if (i + 1 >= d.size()) return error_at("document ends inside a tag", start);
            // '/' must be followed directly by '>'. "<a / >" is an error reported at the slash's
            // offset, not the tag's.
            if (d[i + 1] != '>') return error_at("'/' not followed by '>' in a tag", i);
            r.pos = i + 2;
            // Repeats are marked only once the whole list is collected, because the first
            // occurrence decides which attribute is kept.
            mark_repeats(r);
            return XmlEvent::Empty;
        }
        XmlAttr attr;
        std::size_t attr_begin = i;
        while (i < d.size() && !is_space(d[i]) && d[i] != '=' && d[i] != '>' && d[i] != '/') ++i;
        attr.name = d.substr(attr_begin, i - attr_begin);
        // An attribute that starts with '=' has an empty name. It is kept in attrs with its value
        // but marked unusable.
        attr.usable = !attr.name.empty();
        skip_spaces(r, i);
        if (i < d.size() && d[i] == '=') {
            ++i;
            skip_spaces(r, i);
            if (i >= d.size()) return error_at("document ends inside a tag", start);
            if (d[i] == '"' || d[i] == '\'') {
                // The value runs to the next copy of the opening quote, so the other quote
                // character and '>' may appear inside it without ending the tag.
                std::size_t close = d.find(d[i], i + 1);
                if (close == std::string_view::npos)
                    return error_at("document ends inside an attribute value", i);
                attr.value = d.substr(i + 1, close - i - 1);
                i = close + 1;
            } else {
                // Unquoted value: taken up to the next space or '>' and
                // reported as malformed.
                std::size_t v = i;
                while (i < d.size() && !is_space(d[i]) && d[i] != '>') ++i;
                attr.value = d.substr(v, i - v);
                attr.usable = false;
            }
        } else {
            attr.usable = false;  // a name without a value
        }
        if (i == attr_begin) ++i;  // never stall on a stray character
        r.attrs.push_back(attr);
    }
}

}  // namespace

// r.doc is a view into the caller's text, so that text must outlive the reader and every name and
// value view it hands out.
XmlReader xml_reader(std::string_view doc) {
    XmlReader r;
    if (doc.substr(0, 3) == "\xEF\xBB\xBF") doc.remove_prefix(3);
    r.doc = doc;
    return r;
}

Result<XmlEvent> xml_next(XmlReader& r) {
    const std::string_view d = r.doc;
    // Once pos reaches the end, every further call returns Eof again.
    if (r.pos >= d.size()) return XmlEvent::Eof;
    std::size_t start = r.pos;
    if (d[start] != '<') {
        // Text runs to the next '<' or to the end of the document. The reader keeps no copy: the
        // text is the span from the old pos to the new one, with no references resolved.
        std::size_t lt = d.find('<', start);
        r.pos = lt == std::string_view::npos ? d.size() : lt;
        return XmlEvent::Text;
    }
    // A '<' as the last byte cannot start any construct.
    if (start + 1 >= d.size()) return error_at("document ends inside a tag", start);
    char c = d[start + 1];
    std::string_view rest = d.substr(start);
    // Processing instructions, the XML declaration among them, are skipped whole and reported as
    // Other.
    if (c == '?') {
        std::size_t end = skip_past(d, start + 2, "?>");
        if (end == std::string_view::npos) return error_at("unterminated processing instruction", start);
        r.pos = end;
        return XmlEvent::Other;
    }
    if (c == '!') {
        if (rest.substr(0, 4) == "<!--") {
            std::size_t end = skip_past(d, start + 4, "-->");
            if (end == std::string_view::npos) return error_at("unterminated comment", start);
            r.pos = end;
            return XmlEvent::Other;
        }
        // CDATA content is skipped together with its section and reported as Other, never as Text.
        if (rest.substr(0, 9) == "<![CDATA[") {
            std::size_t end = skip_past(d, start + 9, "]]>");
            if (end == std::string_view::npos) return error_at("unterminated CDATA section", start);
            r.pos = end;
            return XmlEvent::Other;
        }
        return skip_declaration(r, start);
    }
    if (c == '/') return read_end_tag(r, start);
    // Any other byte after '<', a space included, goes to the start-tag reader, where an empty
    // name gives "tag without a name".
    return read_start_tag(r, start);
}
