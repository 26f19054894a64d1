// Keldrin's picture (header, About box) and the window and tray icon made from it.
#pragma once

#include <QIcon>
#include <QPixmap>

QPixmap keldrinPicture(int size);
QIcon keldrinIcon();
