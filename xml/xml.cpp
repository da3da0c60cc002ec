// XMLNode and its parser: expat tokenizes, three callbacks build the tree through the
// parse state handed to them as user data.
#include "xml/xml.h"

#include <climits>
#include <cstdio>
#include <expat.h>

namespace {

// Deeper documents are cut off here, as malformed text is: nothing the service says needs
// more, and the tree must stay small enough to walk.
const size_t max_depth = 1000;

// One run of parseXML, seen by the callbacks.
struct XMLParseState {
    XML_Parser parser = nullptr;
    XMLNode* root = nullptr;     // the document element, once its start tag arrived
    XMLNode* current = nullptr;  // innermost open element
    std::vector<XMLNode*> stack; // open elements, outermost first; owns none
    bool failed = false;         // an end tag arrived with nothing open
    bool done = false;           // the document element is closed
};

void xmlnode_start(void* userData, const char* name, const char** atts) {
    XMLParseState* st = static_cast<XMLParseState*>(userData);
    if (st->failed || st->done)
        return;
    if (st->stack.size() >= max_depth) {
        st->done = true;
        XML_StopParser(st->parser, XML_FALSE);
        return;
    }
    XMLNode* node = new XMLNode(XMLNode::TAG);
    node->tag = name;
    for (int i = 0; atts[i] && atts[i + 1]; i += 2)
        node->attributes[atts[i]] = atts[i + 1];
    if (!st->root) {
        st->root = node;
    } else {
        st->current->addChild(node);
    }
    st->stack.push_back(node);
    st->current = node;
}

void xmlnode_end(void* userData, const char* /*name*/) {
    XMLParseState* st = static_cast<XMLParseState*>(userData);
    if (st->failed || st->done)
        return;
    if (st->stack.empty()) {
        st->failed = true;
        return;
    }
    st->stack.pop_back();
    if (st->stack.empty())
        st->done = true; // current stays at the root
    else
        st->current = st->stack.back();
}

void xmlnode_char(void* userData, const char* s, int len) {
    XMLParseState* st = static_cast<XMLParseState*>(userData);
    if (st->failed || st->done || !st->root)
        return;
    // expat splits one stretch of text at line ends, references and CDATA edges; keep it whole.
    if (st->current->isLastChildText()) {
        st->current->addTextToLastChild(s, len);
        return;
    }
    XMLNode* node = new XMLNode(XMLNode::TEXT);
    node->addText(s, len);
    st->current->addChild(node);
}

} // namespace

XMLNode::XMLNode(int type) : type(type) {}

// Iterative, so that no tree is too deep to delete: each node is emptied of its children
// before it is deleted.
XMLNode::~XMLNode() {
    std::vector<XMLNode*> pending;
    pending.swap(children);
    while (!pending.empty()) {
        XMLNode* node = pending.back();
        pending.pop_back();
        pending.insert(pending.end(), node->children.begin(), node->children.end());
        node->children.clear();
        delete node;
    }
}

XMLNode* XMLNode::parseXML(const std::string& xml) {
    bool well_formed;
    return parseXML(xml, well_formed);
}

XMLNode* XMLNode::parseXML(const std::string& xml, bool& well_formed) {
    well_formed = false;
    XMLParseState st;
    XML_Parser parser = XML_ParserCreate(nullptr);
    if (!parser)
        return nullptr;
    st.parser = parser;
    XML_SetUserData(parser, &st);
    XML_SetElementHandler(parser, xmlnode_start, xmlnode_end);
    XML_SetCharacterDataHandler(parser, xmlnode_char);

    // XML_Parse takes an int length: a text beyond INT_MAX bytes goes in several pieces
    // rather than with a truncated or negative length. A malformed document leaves the tree
    // built so far; only its status tells it from a whole one.
    const char* p = xml.data();
    size_t left = xml.size();
    bool accepted = true;
    do {
        int piece = left > static_cast<size_t>(INT_MAX) ? INT_MAX : static_cast<int>(left);
        left -= static_cast<size_t>(piece);
        if (XML_Parse(parser, p, piece, left == 0) != XML_STATUS_OK) {
            accepted = false;
            break;
        }
        p += piece;
    } while (left > 0);
    XML_ParserFree(parser);
    // A cut at max_depth stops the parser, so it never counts as whole.
    well_formed = accepted && st.done && !st.failed;

    if (st.failed) {
        delete st.root;
        return nullptr;
    }
    return st.root;
}

XMLNode* XMLNode::firstItemWithTag(const std::string& tag) {
    for (XMLNode* child : children)
        if (child->tag == tag)
            return child;
    return nullptr;
}

std::vector<XMLNode*> XMLNode::getChildNodesWithTag(const std::string& tag) {
    std::vector<XMLNode*> found;
    for (XMLNode* child : children)
        if (child->tag == tag)
            found.push_back(child);
    return found;
}

XMLNode* XMLNode::item(int index) {
    if (index < 0 || static_cast<size_t>(index) >= children.size())
        return nullptr;
    return children[static_cast<size_t>(index)];
}

std::string& XMLNode::getTag() {
    return tag;
}

bool XMLNode::hasAttribute(const std::string& name) {
    return attributes.count(name) != 0;
}

std::string& XMLNode::getAttributeValue(const std::string& name) {
    return attributes[name];
}

bool XMLNode::isLastChildText() {
    return !children.empty() && children.back()->type == TEXT;
}

void XMLNode::addText(const char* s, int len) {
    if (len > 0)
        text.append(s, static_cast<size_t>(len));
}

void XMLNode::addTextToLastChild(const char* s, int len) {
    if (!children.empty())
        children.back()->addText(s, len);
}

void XMLNode::addChild(XMLNode* child) {
    children.push_back(child);
}

// Depth first with a stack of its own rather than recursion, for trees of any depth.
void XMLNode::dump(int depth) {
    struct Step {
        XMLNode* node;
        int depth;
        bool closing; // the blank lines after a node's children
    };
    std::vector<Step> steps{{this, depth, false}};
    while (!steps.empty()) {
        Step step = steps.back();
        steps.pop_back();
        if (step.closing) {
            printf("\n\n");
            continue;
        }
        XMLNode* node = step.node;
        std::string pad(step.depth > 0 ? static_cast<size_t>(step.depth) : 0, '\t');
        const char* p = pad.c_str();
        printf("%sTYPE = %s\n", p, node->type == TEXT ? "TEXT" : "TAG");
        if (node->type == TEXT)
            printf("%sText value = '%s'\n", p, node->text.c_str());
        else
            printf("%sTAG = '%s'\n", p, node->tag.c_str());
        printf("%schild count = %ld\n", p, static_cast<long>(node->children.size()));
        for (const auto& attr : node->attributes)
            printf("%s attr[%s] = %s\n", p, attr.first.c_str(), attr.second.c_str());
        steps.push_back({node, step.depth, true});
        for (auto child = node->children.rbegin(); child != node->children.rend(); ++child)
            if (*child)
                steps.push_back({*child, step.depth + 1, false});
    }
}
