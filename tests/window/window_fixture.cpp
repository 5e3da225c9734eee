#include "window_fixture.h"

namespace window_test {

namespace {

// The next answer of `answers`; a cancel, and a failure, when none is left.
template <typename T>
std::optional<T> next(std::deque<std::optional<T>> &answers, const char *which)
{
    if (answers.empty()) {
        ADD_FAILURE() << "unexpected " << which << " dialog";
        return std::nullopt;
    }
    // Taken off the queue once the answer is copied out.
    const struct Pop {
        std::deque<std::optional<T>> &queue;
        ~Pop() { queue.pop_front(); }
    } pop{answers};
    return answers.front();
}

} // namespace

std::optional<platform::FileDialogAnswer> FakeDialogs::openFileName(
    QWidget *, const platform::FileDialogRequest &request)
{
    openRequests.push_back(request);
    return next(openAnswers, "open");
}

std::optional<platform::FileDialogAnswer> FakeDialogs::saveFileName(
    QWidget *, const platform::FileDialogRequest &request)
{
    saveRequests.push_back(request);
    return next(saveAnswers, "save");
}

std::optional<QFont> FakeDialogs::font(QWidget *, const QFont &current)
{
    fontRequests.push_back(current);
    return next(fontAnswers, "font");
}

bool FakeDialogs::confirm(QWidget *, const QString &question)
{
    questions.push_back(question);
    if (confirmAnswers.empty()) {
        ADD_FAILURE() << "unexpected question: " << str(question);
        return false;
    }
    const bool answer = confirmAnswers.front();
    confirmAnswers.pop_front();
    return answer;
}

} // namespace window_test
