// parseXML over arbitrary bytes: the tree must keep its invariants, the lookups must agree
// with the children, and the installer's lookups must run on whatever came back.
#include "xml/xml.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

namespace {

void check(bool ok) {
    if (!ok)
        abort();
}

void walk(XMLNode* node) {
    if (node->type == XMLNode::TEXT) {
        check(node->tag.empty() && node->children.empty() && node->attributes.empty());
        return;
    }
    check(node->type == XMLNode::TAG && node->text.empty() && !node->tag.empty());
    const int n = static_cast<int>(node->children.size());
    check(node->item(-1) == nullptr && node->item(n) == nullptr);
    for (int i = 0; i < n; ++i) {
        XMLNode* child = node->item(i);
        check(child != nullptr && child == node->children[static_cast<size_t>(i)]);
        // Character data between two element events always lands in one node.
        if (i > 0)
            check(!(child->type == XMLNode::TEXT && node->children[i - 1]->type == XMLNode::TEXT));
        XMLNode* first = node->firstItemWithTag(child->tag);
        check(first != nullptr && first->tag == child->tag);
        std::vector<XMLNode*> same = node->getChildNodesWithTag(child->tag);
        check(!same.empty() && same.front() == first);
        walk(child);
    }
    check(node->isLastChildText() == (n > 0 && node->children.back()->type == XMLNode::TEXT));
}

// What the login exchange and the challenge answer read from an answer.
void installer_lookups(XMLNode* root) {
    std::string seen;
    if (XMLNode* auth = root->firstItemWithTag("Auth")) {
        for (const char* name : {"Status", "RetriesRemaining"})
            if (XMLNode* el = auth->firstItemWithTag(name))
                if (XMLNode* t = el->item(0))
                    seen += t->text;
    }
    if (XMLNode* ch = root->firstItemWithTag("AuthChallenge")) {
        for (const char* name : {"Algorithm", "Salt", "ICount", "Challenge", "RetriesRemaining"})
            if (XMLNode* el = ch->firstItemWithTag(name))
                if (XMLNode* t = el->item(0))
                    seen += t->text;
    }
    root->getAttributeValue("fuzz");
    check(root->hasAttribute("fuzz"));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    XMLNode* root = XMLNode::parseXML(text);
    if (!root)
        return 0;
    walk(root);
    installer_lookups(root);
    delete root;
    return 0;
}
