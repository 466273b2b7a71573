/*
 * Turns an XML text into a tree of Element nodes, stopping at the first rule the text breaks.
 * Parse reads the declaration, has the body converted if it names an encoding other than UTF-8,
 * then scans the text twice: first to check it and count each element's children, then to build
 * the tree with that room reserved. Both passes run the same Scanner with a different sink, so
 * they meet the elements in the same order, which the counts rely on. A failing step stores its
 * message in the scanner and returns false, and Report makes the error text from it.
 */
#include "xml/reader.hpp"
#include "text/utf8.hpp"
#include "xml/chars.hpp"

#include <algorithm>
#include <cstdint>

namespace xml {

namespace {

// Deeper documents are refused rather than walked.
constexpr size_t kMaxDepth = 256;

// Elements a document may hold: this many whatever its size, and one more per
// kBytesPerElement bytes. Each element read takes about a hundred bytes, so a
// document of nothing but empty elements cannot make a tree many times its size.
constexpr size_t kElementFloor = 1024;
constexpr size_t kBytesPerElement = 16;

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

bool IsNameStart(uint32_t cp) {
    // The colon counts as a name character, so a prefixed name such as "a:b" is read as one token
    // and taken apart later by LocalName.
    return cp == ':' || (cp >= 'A' && cp <= 'Z') || cp == '_' || (cp >= 'a' && cp <= 'z') ||
           (cp >= 0xC0 && cp <= 0xD6) || (cp >= 0xD8 && cp <= 0xF6) || (cp >= 0xF8 && cp <= 0x2FF) ||
           (cp >= 0x370 && cp <= 0x37D) || (cp >= 0x37F && cp <= 0x1FFF) || (cp >= 0x200C && cp <= 0x200D) ||
           (cp >= 0x2070 && cp <= 0x218F) || (cp >= 0x2C00 && cp <= 0x2FEF) || (cp >= 0x3001 && cp <= 0xD7FF) ||
           (cp >= 0xF900 && cp <= 0xFDCF) || (cp >= 0xFDF0 && cp <= 0xFFFD) || (cp >= 0x10000 && cp <= 0xEFFFF);
}

bool IsNameChar(uint32_t cp) {
    // Digits, '-' and '.' may continue a name but not begin it: "a1" is a name, "1a" is not.
    return IsNameStart(cp) || cp == '-' || cp == '.' || (cp >= '0' && cp <= '9') || cp == 0xB7 ||
           (cp >= 0x300 && cp <= 0x36F) || (cp >= 0x203F && cp <= 0x2040);
}

std::string_view LocalName(std::string_view name) {
    // The search runs from the end, so "a:b:c" gives "c", and a name that ends in a colon gives an
    // empty local name.
    const size_t colon = name.rfind(':');
    return colon == std::string_view::npos ? name : name.substr(colon + 1);
}

bool EqualFoldAscii(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        // Folding by hand keeps the result independent of the locale; bytes outside A-Z must match
        // exactly.
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

// Returns false so that a caller can fail in one return statement; a null error just drops the
// text.
bool Fail(std::string* error, std::string text) {
    if (error) *error = std::move(text);
    return false;
}

// The views point into the scanned text, so they are good only while that text lives. All fields
// keep their defaults when the text has no declaration.
struct Declaration {
    bool present = false;
    std::string_view version;
    std::string_view encoding;
    size_t end = 0;  // offset just past "?>"
};

// The strict reader of one document: XML 1.0 well-formedness without a
// document type declaration, so no entity but the five predefined ones exists.
// Everything it finds inside the root element goes to the sink:
//   Start(qualified name), Text(character data), End().
template <class Sink>
class Scanner {
public:
    // Neither the text nor the sink is copied, so both must outlive the scanner; the names it
    // keeps are views into the text as well.
    Scanner(std::string_view s, Sink& sink, size_t max_elements) : s_(s), sink_(sink), max_elements_(max_elements) {}

    bool Document(std::string* error) {
        if (s_.substr(0, 3) == "\xEF\xBB\xBF") pos_ = 3;
        Declaration decl;
        if (!ReadDeclaration(decl)) return Report(error);
        if (decl.present) pos_ = decl.end;
        if (!Misc(false) || !Element() || !Misc(true)) return Report(error);
        return true;
    }

    // The declaration at the start of the text (after a byte order mark).
    bool ReadDeclaration(Declaration& d) {
        if (s_.substr(0, 3) == "\xEF\xBB\xBF") pos_ = 3;
        // The blank after "<?xml" matters: "<?xml-stylesheet" is an ordinary instruction and is
        // left for Misc. Having no declaration is a success with present still false.
        if (s_.substr(pos_, 5) != "<?xml" || pos_ + 5 >= s_.size() || !IsSpace(s_[pos_ + 5])) return true;
        d.present = true;
        pos_ += 5;
        std::string_view name, value;
        if (!Pseudo(name, value) || name != "version") return Syntax("XML declaration without a version");
        // This checks the form only: "2.0" is malformed here, while "1.1" passes and is refused
        // further down as an unsupported version.
        if (value.size() < 3 || value.substr(0, 2) != "1." ||
            value.substr(2).find_first_not_of("0123456789") != std::string_view::npos)
            return Syntax("XML declaration with a malformed version");
        d.version = value;
        // The order is fixed as version, encoding, standalone. An attribute that does not match
        // one step stays in name and value for the next, so encoding may be left out, but an
        // encoding after standalone is still pending at the last check and is refused.
        bool more = Pseudo(name, value);
        if (more && name == "encoding") {
            if (value.empty() || !((value[0] >= 'A' && value[0] <= 'Z') || (value[0] >= 'a' && value[0] <= 'z')) ||
                value.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789._-") !=
                    std::string_view::npos)
                return Syntax("XML declaration with a malformed encoding name");
            d.encoding = value;
            more = Pseudo(name, value);
        }
        if (more && name == "standalone") {
            if (value != "yes" && value != "no") return Syntax("XML declaration with a malformed standalone");
            more = Pseudo(name, value);
        }
        if (more) return Syntax("XML declaration with an unknown attribute");
        while (pos_ < s_.size() && IsSpace(s_[pos_])) ++pos_;
        if (s_.substr(pos_, 2) != "?>") return Syntax("XML declaration not closed by \"?>\"");
        pos_ += 2;
        d.end = pos_;
        // Tested after the whole declaration has been read, so a syntax error in it is reported
        // before the version is.
        if (d.version != "1.0") {
            at_ = std::string_view::npos;
            message_ = "XML version \"" + std::string(d.version) + "\" is not supported";
            return false;
        }
        return true;
    }

    // Meant to be called after a step has returned false, since at_ and message_ are set only
    // then.
    bool Report(std::string* error) const {
        if (at_ == std::string_view::npos) return Fail(error, message_);
        return Fail(error, "XML syntax error at offset " + std::to_string(at_) + ": " + message_);
    }

private:
    // The offset reported is wherever pos_ stands at the time of the call. A caller that wants to
    // point at an earlier place moves pos_ back first, as Reference does.
    bool Syntax(std::string message) {
        at_ = pos_;
        message_ = std::move(message);
        return false;
    }

    // One pseudo-attribute of the declaration: S name S? = S? quoted value.
    // False (with nothing consumed but blanks) when none follows.
    bool Pseudo(std::string_view& name, std::string_view& value) {
        const size_t start = pos_;
        while (pos_ < s_.size() && IsSpace(s_[pos_])) ++pos_;
        size_t n = pos_;
        while (n < s_.size() && s_[n] >= 'a' && s_[n] <= 'z') ++n;
        // A name must follow at least one blank. In version="1.0"encoding="utf-8" no blank
        // separates the two, so nothing is taken, pos_ goes back, and the declaration then fails
        // for want of "?>".
        if (n == pos_ || pos_ == start) {
            pos_ = start;
            return false;
        }
        name = s_.substr(pos_, n - pos_);
        pos_ = n;
        while (pos_ < s_.size() && IsSpace(s_[pos_])) ++pos_;
        if (pos_ >= s_.size() || s_[pos_] != '=') return false;
        ++pos_;
        while (pos_ < s_.size() && IsSpace(s_[pos_])) ++pos_;
        if (pos_ >= s_.size() || (s_[pos_] != '"' && s_[pos_] != '\'')) return false;
        const char quote = s_[pos_++];
        // Only the same kind of quote closes the value, so the other kind may stand inside it. The
        // value is returned raw; ReadDeclaration checks its form.
        const size_t close = s_.find(quote, pos_);
        if (close == std::string_view::npos) return false;
        value = s_.substr(pos_, close - pos_);
        pos_ = close + 1;
        return true;
    }

    // The character at pos_ when it is one XML allows; len 0 otherwise.
    text::Utf8Char Char() const {
        // Joins two tests, valid UTF-8 and a character XML allows, into one result, so callers
        // need only look at len and then advance by it.
        const auto c = text::DecodeUtf8(s_, pos_);
        if (c.len == 0 || !IsXmlChar(c.cp)) return {};
        return c;
    }

    bool BadChar() {
        return Syntax(pos_ < s_.size() ? "invalid UTF-8 or a character XML does not allow" : "unexpected end of document");
    }

    // Reads the longest name at pos_ and returns it as a view into the text. A character that
    // cannot continue the name is not an error here: it ends the name, and the caller decides
    // whether it may follow.
    bool Name(std::string_view& name) {
        const size_t start = pos_;
        if (pos_ >= s_.size()) return Syntax("unexpected end of document where a name was expected");
        auto c = text::DecodeUtf8(s_, pos_);
        if (c.len == 0 || !IsNameStart(c.cp)) return Syntax("invalid character at the start of a name");
        pos_ += c.len;
        while (pos_ < s_.size()) {
            const unsigned char b = static_cast<unsigned char>(s_[pos_]);
            // ASCII bytes are tested directly, without the decoder; only longer sequences are
            // decoded.
            if (b < 0x80) {
                if (!IsNameChar(b)) break;
                ++pos_;
                continue;
            }
            c = text::DecodeUtf8(s_, pos_);
            if (c.len == 0 || !IsNameChar(c.cp)) break;
            pos_ += c.len;
        }
        name = s_.substr(start, pos_ - start);
        return true;
    }

    // Tells whether a blank was skipped, for the places where one is required, as between two
    // attributes.
    bool SkipSpace() {
        const size_t start = pos_;
        while (pos_ < s_.size() && IsSpace(s_[pos_])) ++pos_;
        return pos_ > start;
    }

    // Comments, processing instructions and blanks before (after = false) or
    // after the root element.
    bool Misc(bool after) {
        while (true) {
            SkipSpace();
            // The end of the text is the normal way out after the root element, and an error
            // before it.
            if (pos_ == s_.size()) return after ? true : Syntax("XML document has no root element");
            // The longer openings are tested first, since "<!--" also begins with "<!". Any other
            // '<' is left unread before the root, for Element to take as the start tag.
            if (s_.compare(pos_, 4, "<!--") == 0) {
                if (!Comment()) return false;
            } else if (s_.compare(pos_, 2, "<?") == 0) {
                if (!Instruction()) return false;
            } else if (s_.compare(pos_, 2, "<!") == 0) {
                return Syntax(s_.compare(pos_, 9, "<!DOCTYPE") == 0 ? "document type declarations are not accepted"
                                                                    : "markup declaration outside the root element");
            } else if (s_[pos_] == '<') {
                return after ? Syntax("XML document has more than one root element") : true;
            } else {
                return Syntax(after ? "text after the root element" : "text before the root element");
            }
        }
    }

    bool Comment() {
        // Skipping all four characters first keeps the opening dashes from counting towards the
        // end: in "<!-->" the '>' is comment text.
        pos_ += 4;
        while (true) {
            if (pos_ >= s_.size()) return Syntax("comment not closed");
            if (s_[pos_] == '-' && s_.compare(pos_, 2, "--") == 0) {
                // Two dashes may stand only in the closing "-->", so a comment ending in "--->" is
                // refused: its first two dashes are followed by a third, not by '>'.
                if (s_.compare(pos_, 3, "-->") != 0) return Syntax("\"--\" inside a comment");
                pos_ += 3;
                return true;
            }
            const auto c = Char();
            if (c.len == 0) return BadChar();
            pos_ += c.len;
        }
    }

    bool Instruction() {
        pos_ += 2;
        std::string_view target;
        if (!Name(target)) return false;
        // Refuses a second declaration, one after leading blanks, and any letter case of the
        // target such as "XML".
        if (EqualFoldAscii(target, "xml")) return Syntax("XML declaration allowed only at the start of the document");
        // An instruction may end right after its target, as in "<?a?>"; otherwise a blank must
        // come before its content.
        if (s_.compare(pos_, 2, "?>") == 0) {
            pos_ += 2;
            return true;
        }
        if (!SkipSpace()) return Syntax("invalid character after a processing instruction's target");
        while (true) {
            if (pos_ >= s_.size()) return Syntax("processing instruction not closed");
            if (s_.compare(pos_, 2, "?>") == 0) {
                pos_ += 2;
                return true;
            }
            const auto c = Char();
            if (c.len == 0) return BadChar();
            pos_ += c.len;
        }
    }

    // A reference at pos_ ('&'): its character(s) appended to out.
    bool Reference(std::string& out) {
        const size_t start = pos_;
        ++pos_;
        if (pos_ < s_.size() && s_[pos_] == '#') {
            ++pos_;
            // Only a lower-case 'x' marks hexadecimal; "&#X41;" fails at the 'X' as a bad digit.
            const bool hex = pos_ < s_.size() && s_[pos_] == 'x';
            if (hex) ++pos_;
            uint32_t cp = 0;
            size_t digits = 0;
            for (; pos_ < s_.size() && s_[pos_] != ';'; ++pos_, ++digits) {
                const char c = s_[pos_];
                int v = -1;
                if (c >= '0' && c <= '9') {
                    v = c - '0';
                } else if (hex && c >= 'a' && c <= 'f') {
                    v = c - 'a' + 10;
                } else if (hex && c >= 'A' && c <= 'F') {
                    v = c - 'A' + 10;
                }
                if (v < 0) return Syntax("invalid character reference");
                // For "&#x41;" cp goes 0, 4, 65, which is 'A'.
                cp = cp * (hex ? 16 : 10) + static_cast<uint32_t>(v);
                // Capping after each digit bounds the next product: 0x110000 * 16 + 15 still fits
                // in 32 bits. However many digits follow, the value cannot come back into range
                // and IsXmlChar refuses it.
                if (cp > 0x10FFFF) cp = 0x110000;  // stays out of range, never wraps
            }
            // Catches a reference cut off by the end of the text and one without digits, such as
            // "&#;".
            if (pos_ >= s_.size() || digits == 0) return Syntax("invalid character reference");
            if (!IsXmlChar(cp)) {
                // Moves back to the '&' so that the error offset names the start of the reference,
                // not its end.
                pos_ = start;
                return Syntax("character reference to a character XML does not allow");
            }
            ++pos_;
            text::AppendUtf8(out, cp);
            return true;
        }
        std::string_view name;
        if (!Name(name)) return false;
        if (pos_ >= s_.size() || s_[pos_] != ';') return Syntax("entity reference not closed by ';'");
        ++pos_;
        if (name == "lt") {
            out.push_back('<');
        } else if (name == "gt") {
            out.push_back('>');
        } else if (name == "amp") {
            out.push_back('&');
        } else if (name == "apos") {
            out.push_back('\'');
        } else if (name == "quot") {
            out.push_back('"');
        } else {
            pos_ = start;
            return Syntax("reference to undeclared entity \"" + std::string(name) + "\"");
        }
        return true;
    }

    // Attributes up to the end of a start tag; sets empty for "/>".
    bool Attributes(bool& empty) {
        // The vector is shared by all start tags to reuse its storage, so the names of the
        // previous tag must go first.
        names_.clear();
        while (true) {
            const bool blank = SkipSpace();
            if (pos_ >= s_.size()) return Syntax("start tag not closed");
            if (s_[pos_] == '>') {
                ++pos_;
                empty = false;
                break;
            }
            if (s_.compare(pos_, 2, "/>") == 0) {
                pos_ += 2;
                empty = true;
                break;
            }
            // A blank is needed before each attribute but not before the end of the tag: <a
            // b="1"/> is fine, <a b="1"c="2"> is refused.
            if (!blank) return Syntax("invalid character in a start tag");
            std::string_view name;
            if (!Name(name)) return false;
            names_.push_back(name);
            SkipSpace();
            if (pos_ >= s_.size() || s_[pos_] != '=') return Syntax("attribute without a value");
            ++pos_;
            SkipSpace();
            if (pos_ >= s_.size() || (s_[pos_] != '"' && s_[pos_] != '\'')) return Syntax("attribute value not quoted");
            const char quote = s_[pos_++];
            while (true) {
                if (pos_ >= s_.size()) return Syntax("attribute value not closed");
                const char c = s_[pos_];
                if (c == quote) break;
                if (c == '<') return Syntax("'<' in an attribute value");
                if (c == '&') {
                    // The value is dropped, so the reference is decoded only to check it.
                    // Reference has already moved pos_ past the ';', and a quote written as &quot;
                    // therefore cannot close the value.
                    scratch_.clear();
                    if (!Reference(scratch_)) return false;
                    continue;
                }
                const auto ch = Char();
                if (ch.len == 0) return BadChar();
                pos_ += ch.len;
            }
            ++pos_;
        }
        if (names_.size() > 1) {
            // Sorting puts equal names side by side, which avoids comparing each pair in a tag
            // with many attributes. Names are compared as written, prefix included, so a:x and b:x
            // may stand together.
            std::sort(names_.begin(), names_.end());
            if (std::adjacent_find(names_.begin(), names_.end()) != names_.end())
                return Syntax("attribute given twice in one start tag");
        }
        return true;
    }

    // Character data up to the next '<' or '&', line ends normalised.
    bool CharData() {
        // run marks the start of the text not yet handed to the sink. Stretches are passed as
        // views of the source, cut only at a carriage return.
        size_t run = pos_;
        while (pos_ < s_.size()) {
            const auto b = static_cast<unsigned char>(s_[pos_]);
            if (b == '<' || b == '&') break;
            if (b == ']' && s_.compare(pos_, 3, "]]>") == 0) return Syntax("\"]]>\" in character data");
            if (b == '\r') {
                // Both "\r\n" and a lone '\r' become one "\n": "a\r\nb" reaches the sink as "a",
                // "\n", "b". The stretch before it may be empty.
                sink_.Text(s_.substr(run, pos_ - run));
                sink_.Text("\n");
                pos_ += s_.compare(pos_, 2, "\r\n") == 0 ? 2 : 1;
                run = pos_;
                continue;
            }
            // The common ASCII characters need no decoding. Control characters fall through to
            // Char, which lets tab and line feed pass and refuses the rest.
            if (b >= 0x20 && b < 0x80) {
                ++pos_;
                continue;
            }
            const auto c = Char();
            if (c.len == 0) return BadChar();
            pos_ += c.len;
        }
        sink_.Text(s_.substr(run, pos_ - run));
        return true;
    }

    // Inside the section '<' and '&' are plain text and only "]]>" ends it; line ends are
    // normalised as in CharData.
    bool CData() {
        pos_ += 9;
        size_t run = pos_;
        while (true) {
            if (pos_ >= s_.size()) return Syntax("CDATA section not closed");
            if (s_.compare(pos_, 3, "]]>") == 0) {
                sink_.Text(s_.substr(run, pos_ - run));
                pos_ += 3;
                return true;
            }
            if (s_[pos_] == '\r') {
                sink_.Text(s_.substr(run, pos_ - run));
                sink_.Text("\n");
                pos_ += s_.compare(pos_, 2, "\r\n") == 0 ? 2 : 1;
                run = pos_;
                continue;
            }
            const auto c = Char();
            if (c.len == 0) return BadChar();
            pos_ += c.len;
        }
    }

    bool StartTag() {
        ++pos_;
        std::string_view name;
        if (!Name(name)) return false;
        // Counted before the sink hears of the element, so one over the limit is never added to
        // the tree. Exactly max_elements_ elements are accepted.
        if (++elements_ > max_elements_)
            return Syntax("XML document holds more than " + std::to_string(max_elements_) + " elements");
        bool empty = false;
        if (!Attributes(empty)) return false;
        sink_.Start(name);
        // An empty element gets its End at once and never enters open_, so sinks see a matching
        // pair for both forms of element.
        if (empty) {
            sink_.End();
        } else {
            // Bounds the stack of open elements: with 256 open, a further start tag that would
            // stay open is refused.
            if (open_.size() >= kMaxDepth) {
                at_ = std::string_view::npos;
                message_ = "XML nested deeper than " + std::to_string(kMaxDepth) + " elements";
                return false;
            }
            open_.push_back(name);
        }
        return true;
    }

    bool EndTag() {
        pos_ += 2;
        std::string_view name;
        if (!Name(name)) return false;
        // back() is valid because Element calls this only while an element is open. The full names
        // are compared, so </b:x> does not close <a:x>, although both have the same local name.
        if (name != open_.back())
            return Syntax("end tag </" + std::string(name) + "> does not match <" + std::string(open_.back()) + ">");
        SkipSpace();
        if (pos_ >= s_.size() || s_[pos_] != '>') return Syntax("end tag not closed");
        ++pos_;
        open_.pop_back();
        sink_.End();
        return true;
    }

    // The root element and everything in it.
    bool Element() {
        // A root such as <a/> leaves open_ empty, so the loop below does not run. Otherwise the
        // loop ends when the root's end tag empties the stack; nesting uses no recursion.
        if (!StartTag()) return false;
        while (!open_.empty()) {
            if (pos_ >= s_.size()) return Syntax("element <" + std::string(open_.back()) + "> not closed");
            if (s_[pos_] == '&') {
                text_.clear();
                if (!Reference(text_)) return false;
                // Decoded characters go straight to the sink and are not scanned again: "&lt;"
                // cannot open a tag, "&amp;lt;" yields the text "&lt;", and "&#13;" stays a
                // carriage return.
                sink_.Text(text_);
            } else if (s_[pos_] != '<') {
                if (!CharData()) return false;
            } else if (s_.compare(pos_, 2, "</") == 0) {
                if (!EndTag()) return false;
            } else if (s_.compare(pos_, 4, "<!--") == 0) {
                if (!Comment()) return false;
            } else if (s_.compare(pos_, 9, "<![CDATA[") == 0) {
                if (!CData()) return false;
            } else if (s_.compare(pos_, 2, "<?") == 0) {
                if (!Instruction()) return false;
            } else if (s_.compare(pos_, 2, "<!") == 0) {
                // Comments and CDATA sections were matched above, so whatever else begins with
                // "<!" ends here.
                return Syntax("markup declaration inside an element");
            } else if (!StartTag()) {
                return false;
            }
        }
        return true;
    }

    std::string_view s_;
    Sink& sink_;
    size_t max_elements_;
    // Must not pass s_.size(), because substr and compare throw beyond it; fixed steps forward are
    // therefore taken only after that many characters have matched.
    size_t pos_ = 0;
    size_t elements_ = 0;
    std::vector<std::string_view> open_;   // names of the open elements
    std::vector<std::string_view> names_;  // attribute names of one start tag
    std::string text_, scratch_;
    // Offset of the error, or npos when the message is about the document as a whole, such as its
    // version or depth; Report then leaves the offset out.
    size_t at_ = 0;
    std::string message_;
};

// First pass: how many children each element has, in document order.
struct Counter {
    // One entry per element in the order of the start tags: <a><b/><c><d/></c></a> gives 2, 0, 1,
    // 0. open holds indices into it, which stay valid while the vector grows.
    std::vector<uint32_t> children;
    std::vector<size_t> open;
    void Start(std::string_view) {
        if (!open.empty()) ++children[open.back()];
        open.push_back(children.size());
        children.push_back(0);
    }
    void Text(std::string_view) {}
    void End() { open.pop_back(); }
};

// Second pass: the tree, each element's children reserved at their number.
struct Builder {
    Element& root;
    const std::vector<uint32_t>& children;
    size_t next = 0;
    std::vector<Element*> open;
    void Start(std::string_view name) {
        Element* e = &root;
        // Pointers in open stay valid because a children vector grows only when its owner is the
        // innermost open element, so none of its existing items is open then.
        if (!open.empty()) e = &open.back()->children.emplace_back();
        e->name = std::string(LocalName(name));
        // next counts start tags as Counter did, so it picks this element's own entry. Reserving
        // the exact number spares moving subtrees and leaves no spare capacity from growth.
        if (next < children.size()) e->children.reserve(children[next]);
        ++next;
        open.push_back(e);
    }
    void Text(std::string_view text) { open.back()->text.append(text); }
    void End() { open.pop_back(); }
};

// Lets Parse create a scanner just to read the declaration, when there is nothing yet to collect.
struct NoSink {
    void Start(std::string_view) {}
    void Text(std::string_view) {}
    void End() {}
};

}  // namespace

const Element* Element::Child(std::string_view local) const {
    // The pointer returned leads into this element's children, so it must not be used after the
    // vector changes or the tree is gone.
    for (const auto& c : children)
        if (c.name == local) return &c;
    return nullptr;
}

std::vector<const Element*> Element::Children(std::string_view local) const {
    std::vector<const Element*> out;
    for (const auto& c : children)
        if (c.name == local) out.push_back(&c);
    return out;
}

const Element* Element::Path(std::initializer_list<std::string_view> names) const {
    const Element* e = this;
    for (std::string_view n : names) {
        // Only the first child of each name is tried, with no turning back: if the first "a" has
        // no "b", a second "a" that has one is not found. An empty list gives this element itself.
        e = e->Child(n);
        if (!e) return nullptr;
    }
    return e;
}

// A body of 1600 bytes may hold 1024 + 100 = 1124 elements. For large bodies the share per byte
// rules: 1 MiB allows 66560, though it has room for 262144 times "<a/>".
size_t MaxElements(size_t document_size) { return kElementFloor + document_size / kBytesPerElement; }

bool Parse(std::string_view body, Element& root, std::string* error, const EncodingConverter& convert) {
    // Clears what an earlier call left, so a document refused by the first pass leaves root empty.
    // It also means that body must not point into root's own strings.
    root = Element{};
    NoSink none;
    Scanner<NoSink> head(body, none, 0);
    Declaration decl;
    // Read from the unconverted bytes, since the encoding name is needed before any conversion; a
    // body whose declaration is not readable as ASCII is not recognised here.
    if (!head.ReadDeclaration(decl)) return head.Report(error);

    std::string converted;
    if (!decl.encoding.empty() && !EqualFoldAscii(decl.encoding, "utf-8")) {
        if (!convert) return Fail(error, "XML encoding \"" + std::string(decl.encoding) + "\" declared but no converter given");
        if (!convert(decl.encoding, body, converted, error)) return false;
        // From here on the scans and the element limit use the converted text. Its declaration may
        // still name the old encoding, which does no harm: Document does not look at that field.
        body = converted;
    }

    Counter counter;
    Scanner<Counter> check(body, counter, MaxElements(body.size()));
    // Errors in the text are found here, before any node is built.
    if (!check.Document(error)) return false;
    // Builder copies names and text into root, so the tree does not depend on body or converted
    // after the return.
    Builder builder{root, counter.children, 0, {}};
    Scanner<Builder> build(body, builder, MaxElements(body.size()));
    return build.Document(error);
}

}  // namespace xml
