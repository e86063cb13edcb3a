import { fireEvent, render, screen } from '@testing-library/react';
import { describe, expect, it, vi } from 'vitest';
import { WifiPasswordDialog } from './WifiPasswordDialog.tsx';

const key = (name: string) => fireEvent.touchEnd(screen.getByRole('button', { name }));

describe('WiFi password dialog', () => {
  it('types across the four layouts and hands the password over as typed', () => {
    const onConnect = vi.fn();
    render(<WifiPasswordDialog ssid="Cafe" busy={false} onConnect={onConnect} onCancel={() => {}} />);
    const connect = screen.getByRole('button', { name: 'Connect' }) as HTMLButtonElement;
    key('space');
    expect(connect.disabled).toBe(true); // only blanks so far
    key('layout ABC');
    key('Q');
    key('layout abc');
    key('q');
    key('layout 123');
    key('7');
    key('layout #+=');
    key('£');
    key('backspace');
    key('~');
    const field = screen.getByLabelText('password') as HTMLInputElement;
    expect(field.type).toBe('password');
    fireEvent.click(screen.getByText('Show'));
    expect(field.type).toBe('text');
    fireEvent.click(connect);
    expect(onConnect).toHaveBeenCalledWith(' Qq7~');
  });

  it('cannot be dismissed while connecting', () => {
    const onCancel = vi.fn();
    render(<WifiPasswordDialog ssid="Cafe" busy onConnect={() => {}} onCancel={onCancel} />);
    fireEvent.click(screen.getByRole('dialog'));
    fireEvent.click(screen.getByText('Cancel'));
    expect(onCancel).not.toHaveBeenCalled();
  });
});
