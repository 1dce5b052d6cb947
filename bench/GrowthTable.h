// A growth curve: one table per curve, printed row by row as each point is
// measured. People read it as it is; tools/bench-charts.py reads the same
// text back and draws the chart, so the layout below is a format:
//
//   == curve NAME: TITLE
//   axes: X LABEL | Y LABEL [| logx] [| logy]
//   X_COLUMN SERIES_1 SERIES_2 ...          (names without spaces)
//   1 13151 13899 ...                        (one row per point; "-" = none)
//   note: free text, kept with the table
//   == end
//
// Portable (no Windows headers): the decoder's curve is also built natively.
#pragma once

#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

namespace NBench {

class CGrowthTable {
public:
    enum EScale { kLinear = 0, kLogX = 1, kLogY = 2 };

    CGrowthTable(const std::string& name, const std::string& title, const std::string& xLabel,
                 const std::string& yLabel, const std::vector<std::string>& columns, int scale = kLinear)
        : m_columns(columns.size()) {
        std::printf("== curve %s: %s\naxes: %s | %s%s%s\n", name.c_str(), title.c_str(), xLabel.c_str(),
                    yLabel.c_str(), (scale & kLogX) ? " | logx" : "", (scale & kLogY) ? " | logy" : "");
        for (size_t i = 0; i < columns.size(); ++i)
            std::printf(i == 0 ? "%-12s" : " %14s", columns[i].c_str());
        std::printf("\n");
        std::fflush(stdout);
    }

    ~CGrowthTable() {
        std::printf("== end\n\n");
        std::fflush(stdout);
    }

    CGrowthTable(const CGrowthTable&) = delete;
    CGrowthTable& operator=(const CGrowthTable&) = delete;

    // One point: x and one value per series (NaN prints "-": not measured).
    void row(double x, const std::vector<double>& values) {
        std::printf("%-12s", number(x).c_str());
        for (size_t i = 0; i + 1 < m_columns; ++i)
            std::printf(" %14s", i < values.size() ? number(values[i]).c_str() : "-");
        std::printf("\n");
        std::fflush(stdout);
    }

    void note(const std::string& text) {
        std::printf("note: %s\n", text.c_str());
        std::fflush(stdout);
    }

    // Shortest text that keeps about four significant digits.
    static std::string number(double value) {
        if (std::isnan(value)) return "-";
        char text[32];
        const double magnitude = std::fabs(value);
        if (magnitude >= 1000 || value == std::floor(value))
            std::snprintf(text, sizeof text, "%.0f", value);
        else if (magnitude >= 1)
            std::snprintf(text, sizeof text, "%.4g", value);
        else
            std::snprintf(text, sizeof text, "%.3g", value);
        return text;
    }

private:
    size_t m_columns;
};

// The verdict that a curve grows linearly: cost per unit at the largest point
// against cost per unit at a reference point, within `limit` times.
inline std::string linearityNote(const std::string& what, double referenceX, double referencePerUnit,
                                 double largestX, double largestPerUnit, double limit = 2.0) {
    char text[256];
    const double ratio = referencePerUnit > 0 ? largestPerUnit / referencePerUnit : NAN;
    std::snprintf(text, sizeof text, "%s: per unit at %s is %.2f x that at %s: %s", what.c_str(),
                  CGrowthTable::number(largestX).c_str(), ratio, CGrowthTable::number(referenceX).c_str(),
                  ratio <= limit ? "linear" : "NOT LINEAR");
    return text;
}

// The verdict that a curve stays flat: the value at the largest point against
// the value at the smallest, within `limit` times.
inline std::string flatnessNote(const std::string& what, double smallestX, double smallestValue, double largestX,
                                double largestValue, double limit = 1.5) {
    char text[256];
    const double ratio = smallestValue > 0 ? largestValue / smallestValue : NAN;
    std::snprintf(text, sizeof text, "%s: at %s it is %.2f x that at %s: %s", what.c_str(),
                  CGrowthTable::number(largestX).c_str(), ratio, CGrowthTable::number(smallestX).c_str(),
                  ratio <= limit ? "flat" : "NOT FLAT");
    return text;
}

}  // namespace NBench
