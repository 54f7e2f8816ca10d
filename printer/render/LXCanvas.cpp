#include "printer/render/LXCanvas.h"

#include <locale>
#include <sstream>
#include <stdexcept>
#include "config/Settings.h"

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
#include <json/json.h>

namespace {

// x + the current left margin in the 16 bits that CMemBmp takes (the low 16
// bits of the sum; worked unsigned so that no margin overflows).
short AddMargin16(int16_t x)
{
    return (short)(uint16_t)((unsigned)(int)x + (unsigned)iPaperLeftMargin);
}

}  // namespace

LXText::LXText() { drawFunction = DrawTextItem; }
LXLine::LXLine() { drawFunction = DrawLineItem; }
LXRect::LXRect() { drawFunction = DrawRectItem; }
LXBmp::LXBmp() { drawFunction = DrawBmpItem; }

int DrawTextItem(LXBase* item, CMemBmp** target)
{
    if (!item || !target || !*target)
        return 0;
    LXText* t = static_cast<LXText*>(item);
    CMemBmp* bmp = *target;
    bmp->SetFontSize(t->fontWidth, t->fontHeight);
    return bmp->DrawTextMM(AddMargin16(t->x), t->y, t->value.c_str(),
                           (uint16_t)t->value.size(), 0, 0, 0, 0);
}

int DrawLineItem(LXBase* item, CMemBmp** target)
{
    if (!item || !target || !*target)
        return 0;
    LXLine* l = static_cast<LXLine*>(item);
    return (*target)->DrawLineMM(AddMargin16(l->x), l->y, AddMargin16(l->x2), l->y2);
}

int DrawRectItem(LXBase* item, CMemBmp** target)
{
    if (!item || !target || !*target)
        return 0;
    LXRect* r = static_cast<LXRect*>(item);
    return (*target)->RectangleMM(AddMargin16(r->x), r->y, AddMargin16(r->x2), r->y2);
}

int DrawBmpItem(LXBase* item, CMemBmp** target)
{
    if (!item || !target || !*target)
        return 0;
    LXBmp* b = static_cast<LXBmp*>(item);
    CMemBmp image;  // monochrome
    if (!image.LoadBitmapFile(0, 0, b->path.c_str(), 0))
        return 0;
    return (*target)->DrawBitmap((int)((long long)b->x + iPaperLeftMargin), b->y, &image, 0, true);
}

bool LayoutSizeFits(int width, int height, bool widthSizesImage)
{
    const int kMostMM = 0xFFFF / 10;  // 6553 mm: 65530 tenths
    if (width < 0 || height < 1 || width > kMostMM || height > kMostMM) return false;
    return !widthSizesImage || width >= 1;
}

void ReadLayoutNumbers(const std::string& text, int16_t& first, int16_t& second)
{
    std::istringstream in(text);
    in.imbue(std::locale::classic());
    short v;
    if (!(in >> v))
        return;
    first = v;
    char sep;
    if (!(in >> sep))
        return;
    if (!(in >> v))
        return;
    second = v;
}

namespace {

// Thrown when a layout key holds a number, array or object where a text is read.
struct LayoutTypeError : std::runtime_error {
    LayoutTypeError() : std::runtime_error("layout value is not a string") {}
};

// A key of an item read as a text: absent gives the default; a string is
// taken unchanged, null as "", true/false as their words; anything else is
// an error of the whole layout.
std::string ReadKey(const Json::Value& obj, const char* key, const char* def)
{
    if (!obj.isObject() || !obj.isMember(key))
        return def;
    const Json::Value& v = obj[key];
    switch (v.type()) {
    case Json::stringValue:
        return v.asString();
    case Json::nullValue:
        return std::string();
    case Json::booleanValue:
        return v.asBool() ? "true" : "false";
    default:
        throw LayoutTypeError();
    }
}

}  // namespace

LXCanvas::LXCanvas(CMemBmp* target_) : target(target_) {}

LXCanvas::~LXCanvas()
{
    Clear();
}

void LXCanvas::Clear()
{
    width = 0;
    height = 0;
    items.clear();
}

bool LXCanvas::ParseJson(const std::string& json)
{
    try {
        Json::Value parsed;
        Json::Reader reader;  // default features: comments allowed, any root
        if (!reader.parse(json, parsed, false))
            return false;
        const Json::Value& root = parsed;
        if (!root.isObject())
            return false;
        if (!root.isMember("name") || !root["name"].isString())
            return false;
        if (!root.isMember("size") || !root["size"].isString())
            return false;
        const Json::Value& list = root["items"];  // null when absent
        if (!list.isNull() && !list.isArray())
            return false;

        Clear();
        ReadLayoutNumbers(root["size"].asString(), width, height);

        try {
            for (Json::ArrayIndex i = 0; !list.isNull() && i < list.size(); ++i) {
                const Json::Value& el = list[i];
                if (!el.isObject())
                    continue;  // null and every other kind are skipped
                if (!el.isMember("type") || !el["type"].isString())
                    continue;
                const std::string type = el["type"].asString();
                if (type == "text") {
                    std::unique_ptr<LXText> t(new LXText);
                    t->value = ReadKey(el, "value", "");
                    std::string pos = ReadKey(el, "startpos", "0, 0");
                    std::string size = ReadKey(el, "size", "9");
                    ReadLayoutNumbers(size, t->fontWidth, t->fontHeight);
                    if (t->fontHeight < 1) {
                        t->fontHeight = t->fontWidth;
                        t->fontWidth = 0;
                    }
                    ReadLayoutNumbers(pos, t->x, t->y);
                    items.push_back(std::move(t));
                } else if (type == "line" || type == "rect") {
                    std::string start = ReadKey(el, "startpos", "0, 0");
                    std::string end = ReadKey(el, "endpos", "0, 0");
                    if (type == "line") {
                        std::unique_ptr<LXLine> l(new LXLine);
                        ReadLayoutNumbers(start, l->x, l->y);
                        ReadLayoutNumbers(end, l->x2, l->y2);
                        items.push_back(std::move(l));
                    } else {
                        std::unique_ptr<LXRect> r(new LXRect);
                        ReadLayoutNumbers(start, r->x, r->y);
                        ReadLayoutNumbers(end, r->x2, r->y2);
                        items.push_back(std::move(r));
                    }
                } else if (type == "bmp") {
                    std::unique_ptr<LXBmp> b(new LXBmp);
                    std::string start = ReadKey(el, "startpos", "0, 0");
                    b->path = ReadKey(el, "path", "");
                    ReadLayoutNumbers(start, b->x, b->y);
                    items.push_back(std::move(b));
                }
            }
        } catch (...) {
            // A value of the wrong kind (or no memory) fails the whole layout.
            Clear();
            return false;
        }
        return true;
    } catch (...) {
        // The reader itself gave up (for example on nesting too deep).
        return false;
    }
}

bool LXCanvas::Draw()
{
    for (auto& item : items) {
        try {
            item->Draw(&target);
        } catch (...) {
            // A failed item draws nothing; the others still do.
        }
    }
    return true;
}

#pragma GCC diagnostic pop
