// Renders the SVG icon into the PNG and ICO renditions for systems without Qt's SVG plugin.
// Build: g++ -std=c++20 -fPIC render_icon.cpp $(pkg-config --cflags --libs Qt6Gui Qt6Svg)
// Run:   QT_QPA_PLATFORM=offscreen ./a.out app/aktualizace.svg app/aktualizace.png app/aktualizace.ico
#include <QGuiApplication>
#include <QImage>
#include <QImageWriter>
#include <QPainter>
#include <QSvgRenderer>

#include <cstdio>

int main(int argc, char** argv) {
    QGuiApplication app(argc, argv);
    if (argc != 4) {
        std::fprintf(stderr, "usage: %s ICON.svg OUT.png OUT.ico\n", argv[0]);
        return 2;
    }
    QSvgRenderer svg(QString::fromLocal8Bit(argv[1]));
    if (!svg.isValid()) {
        return 1;
    }
    const auto render = [&svg](int size) {
        QImage image(size, size, QImage::Format_ARGB32_Premultiplied);
        image.fill(Qt::transparent);
        QPainter painter(&image);
        svg.render(&painter);
        return image;
    };
    if (!render(64).save(QString::fromLocal8Bit(argv[2]), "PNG")) {
        return 1;
    }
    QImageWriter ico(QString::fromLocal8Bit(argv[3]), "ico");
    return ico.write(render(48)) ? 0 : 1;
}
