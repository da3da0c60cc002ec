// XMLNode and parseXML: tree shapes of the installer service's answers and of the awkward
// corners of XML that expat delivers in pieces.
#include "xml/xml.h"

#include <gtest/gtest.h>
#include <memory>
#include <string>

namespace {

using Tree = std::unique_ptr<XMLNode>;

// Takes ownership of the root returned by the one-argument overload; a null result becomes an
// empty Tree, which the callers test for.
Tree parse(const std::string& xml) {
    return Tree(XMLNode::parseXML(xml));
}

// Compact picture of a subtree: Tag[name=value,...](children) for an element, 'text' for
// a text node. Lets a table state a whole expected tree in one line.
std::string shape(const XMLNode* n) {
    if (n->type == XMLNode::TEXT) {
        // Checks a rule on the way: a text node has no tag, children or attributes, and an
        // element, further down, has no text of its own.
        EXPECT_TRUE(n->tag.empty() && n->children.empty() && n->attributes.empty());
        return "'" + n->text + "'";
    }
    EXPECT_TRUE(n->text.empty()) << "element " << n->tag << " carries text";
    std::string s = n->tag;
    if (!n->attributes.empty()) {
        s += "[";
        // The address comparison finds the last entry, which gets no comma: a and b print as
        // [a=1,b=2]. Entries come in name order, whatever their order in the XML.
        for (const auto& a : n->attributes)
            s += a.first + "=" + a.second + (&a == &*n->attributes.rbegin() ? "" : ",");
        s += "]";
    }
    if (!n->children.empty()) {
        s += "(";
        for (size_t i = 0; i < n->children.size(); ++i) {
            if (i)
                s += " ";
            // Recurses once per level, so it suits the small trees of the table and not the deep
            // chains further down.
            s += shape(n->children[i]);
        }
        s += ")";
    }
    return s;
}

struct ShapeCase {
    const char* name;
    std::string xml;
    const char* expected; // nullptr: parseXML must give null
    bool well_formed;     // the whole text is one well-formed document
};

TEST(ParseXML, TreeShapes) {
    const ShapeCase cases[] = {
        {"login accepted", "<R><Auth><Status>Success</Status></Auth></R>",
         "R(Auth(Status('Success')))", true},
        {"whitespace between elements is kept",
         "<R>\n  <Auth>\n    <Status>Success</Status>\n  "
         "</Auth>\n</R>\n",
         "R('\n  ' Auth('\n    ' Status('Success') '\n  ') '\n')", true},
        {"empty element, start and end tag", "<R><e></e></R>", "R(e)", true},
        {"empty element tag", "<R><e/></R>", "R(e)", true},
        {"no trimming", "<a> x </a>", "a(' x ')", true},
        {"text, reference, CDATA, comment and PI merge into one node",
         "<a>one &amp; <![CDATA[<two>]]> three<!-- gone --> four<?pi x?>five</a>",
         "a('one & <two> three fourfive')", true},
        {"line breaks and character references split expat's text",
         "<a>l1\nl2\r\nl3&#65;&#x42;</a>", "a('l1\nl2\nl3AB')", true},
        {"element between texts separates them", "<a>x<e/>y</a>", "a('x' e 'y')", true},
        {"attributes by name, references replaced", "<a z='1' b=\"x &lt; y\" m=''/>",
         "a[b=x < y,m=,z=1]", true},
        {"prefixed names are kept as written", "<p:a xmlns:p='urn:x'><p:b/></p:a>",
         "p:a[xmlns:p=urn:x](p:b)", true},
        {"prolog, doctype and trailing comment leave no trace",
         "<?xml version='1.0'?>\n<!DOCTYPE a>\n<!-- c -->\n<a>t</a>\n<!-- c -->\n", "a('t')", true},
        {"declared encoding is converted to UTF-8",
         "<?xml version='1.0' encoding='ISO-8859-1'?><a>caf\xe9</a>", "a('caf\xc3\xa9')", true},
        // Malformed input after the document element started keeps what was built.
        {"mismatched end tag", "<a><b></a>", "a(b)", false},
        {"text cut short after start tags", "<R><Auth>", "R(Auth)", false},
        {"unclosed element with text", "<R><S>Success</S><T>", "R(S('Success') T)", false},
        {"illegal character stops the tree", "<a><b>ok</b><c>\x01</c></a>", "a(b('ok') c)", false},
        {"stray characters after the document element", "<a/>junk", "a", false},
        {"second element after the document element", "<a>x</a><b>y</b>", "a('x')", false},
        // No document element at all.
        {"empty text", "", nullptr, false},
        {"not XML", "ERROR: service unavailable", nullptr, false},
        {"only a prolog", "<?xml version='1.0'?>", nullptr, false},
        {"broken start tag", "<R", nullptr, false},
        {"end tag first", "</a>", nullptr, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Tree root = parse(c.xml);
        // Starts as the opposite of the expected value, so the check below fails if parseXML
        // leaves the flag unset.
        bool well_formed = !c.well_formed;
        Tree checked(XMLNode::parseXML(c.xml, well_formed));
        EXPECT_EQ(well_formed, c.well_formed);
        // Both overloads must agree: null for text that never got as far as a document element,
        // otherwise the same tree.
        if (!c.expected) {
            EXPECT_EQ(root, nullptr);
            EXPECT_EQ(checked, nullptr);
            continue;
        }
        // A failed ASSERT leaves the whole test, so later rows are not run; without it the next
        // line would use a null pointer.
        ASSERT_NE(root, nullptr);
        EXPECT_EQ(shape(root.get()), c.expected);
        ASSERT_NE(checked, nullptr);
        EXPECT_EQ(shape(checked.get()), c.expected);
    }
}

// Regression test for text that expat delivers in many pieces: one node, every byte.
TEST(ParseXML, LongTextStaysOneNode) {
    // Each line holds a reference and a line break, both of which make expat hand over the text in
    // separate pieces, 20,000 times over.
    std::string body;
    for (int i = 0; i < 20000; ++i)
        body += "line " + std::to_string(i) + " &lt;\n";
    Tree root = parse("<a>" + body + "</a>");
    ASSERT_NE(root, nullptr);
    // One child means that all the pieces were joined; the comparison below then shows that none
    // was lost or reordered.
    ASSERT_EQ(root->children.size(), 1u);
    std::string expected;
    for (int i = 0; i < 20000; ++i)
        expected += "line " + std::to_string(i) + " <\n";
    EXPECT_EQ(root->item(0)->text, expected);
}

// The length is given because a string made from the bare literal would end at the NUL. It counts
// 3 + 1 + 4 for <a>x<b/>, 1 for the NUL, and 4 + 4 for <c/></a>, 17 in all. The c element lies
// behind the NUL and never appears.
TEST(ParseXML, NulByteInsideTheText) {
    // The whole string goes to expat, NULs included: a NUL is not XML, so the tree stops there.
    Tree root = parse(std::string("<a>x<b/>\0<c/></a>", 17));
    ASSERT_NE(root, nullptr);
    EXPECT_EQ(shape(root.get()), "a('x' b)");
}

TEST(XMLNode, ChallengeLookups) {
    Tree root = parse("<R><AuthChallenge><Algorithm>2</Algorithm><Salt>0123456789ABCDEF</Salt>"
                      "<ICount>5000</ICount><Challenge>c-1</Challenge>"
                      "<FailedAttempts>0</FailedAttempts><RetriesRemaining>5</RetriesRemaining>"
                      "</AuthChallenge></R>");
    ASSERT_NE(root, nullptr);
    // AuthChallenge begins with Auth but does not match: the whole name has to be equal.
    EXPECT_EQ(root->firstItemWithTag("Auth"), nullptr);
    XMLNode* ch = root->firstItemWithTag("AuthChallenge");
    ASSERT_NE(ch, nullptr);
    const std::pair<const char*, const char*> expected[] = {
        {"Algorithm", "2"},   {"Salt", "0123456789ABCDEF"}, {"ICount", "5000"},
        {"Challenge", "c-1"}, {"FailedAttempts", "0"},      {"RetriesRemaining", "5"}};
    for (const auto& e : expected) {
        SCOPED_TRACE(e.first);
        XMLNode* el = ch->firstItemWithTag(e.first);
        ASSERT_NE(el, nullptr);
        EXPECT_EQ(el->getTag(), e.first);
        ASSERT_NE(el->item(0), nullptr);
        EXPECT_EQ(el->item(0)->type, XMLNode::TEXT);
        EXPECT_EQ(el->item(0)->text, e.second);
        // The value is the element's single child, so index 1 is already past the end and gives
        // null.
        EXPECT_EQ(el->item(1), nullptr);
    }
    // Only direct children are searched.
    EXPECT_EQ(root->firstItemWithTag("Salt"), nullptr);
}

TEST(XMLNode, LookupRules) {
    // Line breaks count as children, so the indexes used below are: 0 line break, 1 Status, 2
    // auth, 3 the second Status, 4 line break.
    Tree root = parse("<Auth>\n<Status>Success</Status><auth/><Status>again</Status>\n</Auth>");
    ASSERT_NE(root, nullptr);
    // The root is the Auth element itself; a lookup never matches the node it runs on.
    EXPECT_EQ(root->getTag(), "Auth");
    EXPECT_EQ(root->firstItemWithTag("Auth"), nullptr);
    EXPECT_EQ(root->firstItemWithTag("auth"), root->item(2));
    EXPECT_EQ(root->firstItemWithTag("STATUS"), nullptr);
    EXPECT_EQ(root->firstItemWithTag("Stat"), nullptr);
    EXPECT_EQ(root->firstItemWithTag("Status"), root->item(1));

    // Matches come in document order and point at the tree's own nodes, so they must not be
    // deleted or used after root is gone.
    std::vector<XMLNode*> all = root->getChildNodesWithTag("Status");
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[0], root->item(1));
    EXPECT_EQ(all[1], root->item(3));
    EXPECT_TRUE(root->getChildNodesWithTag("None").empty());

    // An empty tag matches text nodes: the first one here is the leading line break.
    EXPECT_EQ(root->firstItemWithTag(""), root->item(0));
    // The line breaks at 0 and 4 are the two text nodes. The tree below has no text, so the same
    // lookup finds nothing.
    EXPECT_EQ(root->getChildNodesWithTag("").size(), 2u);
    Tree bare = parse("<a><b/></a>");
    EXPECT_EQ(bare->firstItemWithTag(""), nullptr);

    const int n = static_cast<int>(root->children.size());
    ASSERT_EQ(n, 5);
    // An index outside 0 to n - 1 gives null, negative ones included, so callers can probe without
    // knowing the count.
    EXPECT_EQ(root->item(-1), nullptr);
    EXPECT_EQ(root->item(n), nullptr);
    EXPECT_EQ(root->item(n - 1), root->children.back());
    EXPECT_TRUE(root->isLastChildText());
    // False in two ways: the last child here is an element, and the b element in the next line has
    // no children at all.
    EXPECT_FALSE(bare->isLastChildText());
    EXPECT_FALSE(bare->item(0)->isLastChildText());
}

TEST(XMLNode, AttributeLookupInsertsMissingName) {
    Tree root = parse("<a k='v'/>");
    ASSERT_NE(root, nullptr);
    EXPECT_TRUE(root->hasAttribute("k"));
    EXPECT_EQ(root->getAttributeValue("k"), "v");
    EXPECT_FALSE(root->hasAttribute("missing"));
    // Reading a missing name adds it with an empty value. The order of these checks therefore
    // matters: hasAttribute is false before this line and true after it, and the count grows from
    // 1 to 2.
    EXPECT_EQ(root->getAttributeValue("missing"), "");
    EXPECT_TRUE(root->hasAttribute("missing"));
    EXPECT_EQ(root->attributes.size(), 2u);
}

TEST(XMLNode, BuildByHand) {
    XMLNode root(XMLNode::TAG);
    EXPECT_FALSE(root.isLastChildText());
    // Children are made with new and handed over to the node; the test itself never deletes them.
    root.addChild(new XMLNode(XMLNode::TEXT));
    // Lengths count exactly: no terminator is needed, embedded NULs are kept.
    root.addTextToLastChild("abcdef", 3);
    // Both pieces go to the same text node: 3 bytes of "abcdef" and 3 of "x\0y" make the 6
    // expected below, and the count of 0 adds nothing.
    root.addTextToLastChild("x\0y", 3);
    root.addTextToLastChild("ignored", 0);
    EXPECT_TRUE(root.isLastChildText());
    EXPECT_EQ(root.item(0)->text, std::string("abcx\0y", 6));
    root.addChild(new XMLNode(XMLNode::TAG));
    // The text node is still there, but it is no longer the last child.
    EXPECT_FALSE(root.isLastChildText());
    EXPECT_EQ(root.children.size(), 2u);
}

TEST(XMLNode, Dump) {
    Tree root = parse("<R b='2' a='1'><S>ok</S></R>");
    ASSERT_NE(root, nullptr);
    testing::internal::CaptureStdout();
    root->dump(0);
    const std::string out = testing::internal::GetCapturedStdout();
    // Attributes print in name order, not as written. Each node ends with two line breaks after
    // its children, so the three pairs at the end close the text, S and R, innermost first.
    EXPECT_EQ(out, "TYPE = TAG\n"
                   "TAG = 'R'\n"
                   "child count = 1\n"
                   " attr[a] = 1\n"
                   " attr[b] = 2\n"
                   "\tTYPE = TAG\n"
                   "\tTAG = 'S'\n"
                   "\tchild count = 1\n"
                   "\t\tTYPE = TEXT\n"
                   "\t\tText value = 'ok'\n"
                   "\t\tchild count = 0\n"
                   "\n\n"
                   "\n\n"
                   "\n\n");
}

// Regression test: 180,000 nested elements overflowed the stack while the tree was deleted.
TEST(ParseXML, DeepNestingStopsAtAThousandLevels) {
    const size_t levels = 200000;
    std::string xml;
    // Each level takes 3 bytes for <a> and 4 for </a>, 1,400,000 in all; the 16 spare bytes hold
    // the word in the middle.
    xml.reserve(levels * 7 + 16);
    for (size_t i = 0; i < levels; i++)
        xml += "<a>";
    xml += "deep";
    for (size_t i = 0; i < levels; i++)
        xml += "</a>";
    std::unique_ptr<XMLNode> root(XMLNode::parseXML(xml));
    ASSERT_NE(root, nullptr);
    // The root counts as level 1, so the loop takes 999 steps down before item(0) gives null at
    // level 1000.
    size_t depth = 1;
    XMLNode* node = root.get();
    while (XMLNode* child = node->item(0)) {
        ASSERT_EQ(child->tag, "a");
        node = child;
        depth++;
    }
    EXPECT_EQ(depth, 1000u);
    EXPECT_TRUE(node->children.empty()); // cut off before the text
    // A tree cut short is never the whole document.
    bool well_formed = true;
    // The cut-off tree is still returned and has to be freed. The flag starts as true, so false
    // shows that parseXML cleared it.
    delete XMLNode::parseXML(xml, well_formed);
    EXPECT_FALSE(well_formed);
}

TEST(XMLNode, TreesOfAnyDepthAreDeletedAndDumped) {
    // Built by hand because parseXML stops at 1000 levels and could not make a chain this deep.
    XMLNode* root = new XMLNode(XMLNode::TAG);
    XMLNode* node = root;
    for (int i = 0; i < 300000; i++) {
        XMLNode* child = new XMLNode(XMLNode::TAG);
        child->tag = "n";
        node->addChild(child);
        node = child;
    }
    // Frees 300,001 nodes in one chain; a destructor that called itself for each level could run
    // out of stack here.
    delete root;

    // The dump of a deep chain: every node once, each level one tab deeper.
    XMLNode chain(XMLNode::TAG);
    node = &chain;
    for (int i = 0; i < 2000; i++) {
        XMLNode* child = new XMLNode(XMLNode::TAG);
        node->addChild(child);
        node = child;
    }
    // Capture has to begin before the dump, which writes to standard output.
    testing::internal::CaptureStdout();
    chain.dump(0);
    std::string out = testing::internal::GetCapturedStdout();
    size_t nodes = 0;
    for (size_t at = out.find("TYPE = TAG"); at != std::string::npos;
         at = out.find("TYPE = TAG", at + 1))
        nodes++;
    // The 2000 nodes added and chain itself. The search restarts one character past each hit, so
    // no node is counted twice.
    EXPECT_EQ(nodes, 2001u);
    // The last node lies 2000 levels below the root and so stands behind 2000 tabs.
    EXPECT_NE(out.find(std::string(2000, '\t') + "TYPE = TAG"), std::string::npos);
}

} // namespace
