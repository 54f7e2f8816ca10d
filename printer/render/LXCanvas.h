// The JSON layout model: a canvas of text, line, rectangle and bitmap items
// placed in millimetres, drawn onto a CMemBmp.
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <vector>
#include "printer/render/CMemBmp.h"

class LXBase;
typedef int (*LXDrawFunction)(LXBase* item, CMemBmp** target);

// Layout item.
class LXBase {
public:
    virtual std::string GetType() = 0;
    virtual ~LXBase() = default;
    // Calls the item's draw function with the target.
    int Draw(CMemBmp** target) { return drawFunction ? drawFunction(this, target) : 0; }

    LXDrawFunction drawFunction = nullptr;
    int16_t x = 0;  // mm
    int16_t y = 0;  // mm
};

class LXText : public LXBase {
public:
    LXText();
    std::string GetType() override { return "Text"; }
    std::string value;
    int16_t fontWidth = 0;   // 0: fontHeight is in points; else both mm
    int16_t fontHeight = 0;
};

class LXLine : public LXBase {
public:
    LXLine();
    std::string GetType() override { return "Line"; }
    int16_t x2 = 0;
    int16_t y2 = 0;
};

class LXRect : public LXBase {
public:
    LXRect();
    std::string GetType() override { return "Rect"; }
    int16_t x2 = 0;
    int16_t y2 = 0;
};

class LXBmp : public LXBase {
public:
    LXBmp();
    std::string GetType() override { return "Bmp"; }
    std::string path;
};

int DrawTextItem(LXBase* item, CMemBmp** target);
int DrawLineItem(LXBase* item, CMemBmp** target);
int DrawRectItem(LXBase* item, CMemBmp** target);
int DrawBmpItem(LXBase* item, CMemBmp** target);

// Reads a layout number text: a 16-bit integer, one separator character, a
// second 16-bit integer. Values that cannot be read keep what they held.
void ReadLayoutNumbers(const std::string& text, int16_t& first, int16_t& second);

// Whether a layout of width x height millimetres can be printed: no side
// negative, the height at least 1 mm, and each side's tenths of a
// millimetre within the 16 bits a surface size takes (at most 6553 mm). A
// printer whose image is as wide as the layout (rather than the paper) also
// needs the width to be at least 1 mm. Any other size would wrap round to an
// image of some other size, or print nothing and report it printed.
bool LayoutSizeFits(int width, int height, bool widthSizesImage);

// The layout document.
class LXCanvas {
public:
    explicit LXCanvas(CMemBmp* target);
    virtual ~LXCanvas();
    LXCanvas(const LXCanvas&) = delete;
    LXCanvas& operator=(const LXCanvas&) = delete;

    // Fills the canvas from a JSON layout. False when the text does not parse,
    // the root fails its tests (canvas unchanged) or an item key holds a
    // number, array or object (canvas cleared). Never throws.
    bool ParseJson(const std::string& json);
    // Draws every item in order on the target (which must already have its
    // final size); x positions are shifted by iPaperLeftMargin. Always true.
    bool Draw();
    void Clear();

    int16_t width = 0;   // mm
    int16_t height = 0;  // mm
    std::vector<std::unique_ptr<LXBase>> items;
    CMemBmp* target = nullptr;
};
