import { render, screen } from '@testing-library/react';
import { describe, expect, it } from 'vitest';
import { fakeApi } from '../test/fakeApi.ts';
import { SyncProgressBar } from './SyncProgressBar.tsx';

describe('catalogue download progress', () => {
  it('shows the bytes on disk, resumed ones included, and the file under way', async () => {
    fakeApi({
      'GET /api/sync/progress': {
        running: true,
        assetsDone: 1,
        assetsTotal: 3,
        bytesDone: 12_500_000,
        bytesTotal: 25_000_000,
        currentAsset: 'videos/welcome.mp4',
      },
    });
    render(<SyncProgressBar />);
    expect(await screen.findByText('1 of 3 files · 12.5 MB of 25.0 MB')).toBeTruthy();
    expect(screen.getByText('Downloading videos/welcome.mp4')).toBeTruthy();
  });

  it('names no file once the sync has ended', async () => {
    fakeApi({
      'GET /api/sync/progress': { running: false, assetsDone: 3, assetsTotal: 3, bytesDone: 9, bytesTotal: 9, currentAsset: '' },
    });
    render(<SyncProgressBar />);
    expect(await screen.findByText(/3 of 3 files/)).toBeTruthy();
    expect(screen.queryByText(/Downloading/)).toBeNull();
  });
});
