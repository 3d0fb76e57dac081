#!/usr/bin/python3
"""Detections for the tracker tests on real video: OpenCV's HOG people
detector over the first frames of a clip, written as a boxes file of
dettrack-run ("frame x y w h score" per line).

usage: hog_boxes.py VIDEO OUT [FRAMES]"""
import os
import sys

import cv2


def main():
    video, out = sys.argv[1], sys.argv[2]
    limit = int(sys.argv[3]) if len(sys.argv) > 3 else 1 << 30
    cv2.setNumThreads(2)
    hog = cv2.HOGDescriptor()
    hog.setSVMDetector(cv2.HOGDescriptor_getDefaultPeopleDetector())
    cap = cv2.VideoCapture(video)
    if not cap.isOpened():
        sys.exit("hog_boxes: cannot open " + video)
    lines = []
    frame = 0
    while frame < limit:
        ok, img = cap.read()
        if not ok:
            break
        rects, weights = hog.detectMultiScale(img, winStride=(8, 8), padding=(8, 8), scale=1.05)
        boxes = [[int(v) for v in r] for r in rects]
        scores = [float(w) for w in weights.ravel()] if len(rects) else []
        for i in cv2.dnn.NMSBoxes(boxes, scores, 0.0, 0.4) if boxes else []:
            x, y, w, h = boxes[int(i)]
            lines.append("%d %d %d %d %d %.3f" % (frame, x, y, w, h, scores[int(i)]))
        frame += 1
    header = "# HOG people detector (hog_boxes.py) over %d frames of %s" % (frame, os.path.basename(video))
    with open(out, "w") as f:
        f.write("\n".join([header] + lines) + "\n")


if __name__ == "__main__":
    main()
