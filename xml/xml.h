// XMLNode: a small document tree built from the installer service's XML answers.
// The caller of parseXML owns the returned root; deleting a node deletes its subtree.
#pragma once

#include <map>
#include <string>
#include <vector>

class XMLNode {
  public:
    enum { TAG = 1, TEXT = 2 };

    std::string tag;                               // element name as written; empty in a text node
    int type;                                      // TAG or TEXT
    std::string text;                              // character data of a text node
    std::map<std::string, std::string> attributes; // attribute name to value
    std::vector<XMLNode*> children;                // owned, in document order

    explicit XMLNode(int type);
    ~XMLNode();
    // A node owns its children through raw pointers; a copy would delete them twice.
    XMLNode(const XMLNode&) = delete;
    XMLNode& operator=(const XMLNode&) = delete;

    // The document element of xml, or null when there is none (see xml.cpp for the rules).
    static XMLNode* parseXML(const std::string& xml);
    // The same tree; well_formed tells whether xml was one whole, well-formed document (a
    // tree from text cut short or malformed later on is still returned, see xml.cpp).
    static XMLNode* parseXML(const std::string& xml, bool& well_formed);

    XMLNode* firstItemWithTag(const std::string& tag);
    std::vector<XMLNode*> getChildNodesWithTag(const std::string& tag);
    XMLNode* item(int index);
    std::string& getTag();
    bool hasAttribute(const std::string& name);
    std::string& getAttributeValue(const std::string& name);
    bool isLastChildText();
    void addText(const char* s, int len);
    void addTextToLastChild(const char* s, int len);
    void addChild(XMLNode* child);
    void dump(int depth);
};
