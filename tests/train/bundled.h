// The bundled CSV data sets (label first, then numbers) as core tests read them.
#pragma once

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "train/data.h"

namespace marginfit::train {

// The values column-major, the labels as spelled, and a view of both.
struct Table {
    std::vector<double> x;
    std::vector<std::string> labels;
    DataView view;
};

inline Table loadCsv(const std::string& name) {
    std::ifstream in(std::string(MARGINFIT_DATA_DIR) + "/" + name);
    std::string line;
    std::getline(in, line);
    std::vector<std::vector<double>> rows;
    Table t;
    while (std::getline(in, line)) {
        std::stringstream fields(line);
        std::string field;
        std::getline(fields, field, ',');
        t.labels.push_back(field);
        rows.emplace_back();
        while (std::getline(fields, field, ',')) rows.back().push_back(std::stod(field));
    }
    const int64_t n = static_cast<int64_t>(rows.size()), p = static_cast<int64_t>(rows[0].size());
    t.x.resize(static_cast<size_t>(n * p));
    for (int64_t i = 0; i < n; ++i)
        for (int64_t j = 0; j < p; ++j)
            t.x[static_cast<size_t>(i + n * j)] = rows[static_cast<size_t>(i)][static_cast<size_t>(j)];
    t.view.n = n;
    t.view.p = p;
    t.view.x = t.x.data();
    setTextLabels(t.view, t.labels, true);
    return t;
}

}  // namespace marginfit::train
