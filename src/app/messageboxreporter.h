#pragma once

#include "common/errorreport.h"

class QWidget;

namespace zavrix {

// A report as a modal message box: the text, the title, one OK button and no icon.
class MessageBoxReporter final : public ErrorReporter {
public:
    explicit MessageBoxReporter(QWidget* parent = nullptr)
        : m_parent(parent) {}
    void setParent(QWidget* parent) { m_parent = parent; }
    void present(const ErrorReport& report) override;

private:
    QWidget* m_parent;
};

} // namespace zavrix
